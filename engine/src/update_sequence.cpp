// The update: the package's step list in order, or the fixed sequence without a package.
#include "engine/reporting.h"
#include "engine/engine_state.h"
#include "engine/update_engine.h"

namespace engine {

int CUpdateEngine::_Update() {
    WriteLog("Function: _Update() ...");
    ReportStatus(kFreeWindow, 0);
    return -1;
}

int CUpdateEngine::DownloadCUST() { return 0; }

}  // namespace engine
