/*
 * Stops the workers and waits for them before running the exit hook, at most once.
 */
#include "enduser/exit_seam.h"

namespace enduser {

void EngineExit::Run() {
    if (done_) return;
    done_ = true;
    if (workers_) {
        workers_->RequestStop();
        workers_->WaitForStop();
    }
    if (beforeExit_) beforeExit_();
}

}  // namespace enduser
