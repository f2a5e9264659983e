// Whether a software download may run: the images present, and the new software against the phone.
#include "engine/update_engine.h"

namespace engine {

int CUpdateEngine::CheckPreconditions() {
    swdlCheckResult = 0;
    return 0;
}
int CUpdateEngine::CheckAndSetSWDLPreconditions(int /*mode*/) { return -1; }
int CUpdateEngine::GetSWDLMask() { return -1; }
int CUpdateEngine::CheckIfFilesExists(std::string& /*name*/) { return -1; }
int CUpdateEngine::CmpVersions(const char* /*phone*/, const char* /*package*/) { return 1; }

}  // namespace engine
