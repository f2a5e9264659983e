// Initialisation: the phone searched for on its USB ports and identified.
#include "engine/reporting.h"
#include "engine/engine_state.h"
#include "engine/update_engine.h"

namespace engine {

int CUpdateEngine::_Initialization(int /*port*/) {
    FirstInitialisation();
    WriteLog("Function: _Initialization() ...");
    ReportMessage(msg::kNoPhone);
    ReportStatus(kFreeWindow, 0);
    return -1;
}

std::string CUpdateEngine::ReadIMEI(ResourceContext /*handle*/) { return "IImeiNotFound"; }

}  // namespace engine
