// Placeholders for the EFS, CEFS and NV restore commands until their code joins this branch:
// each fails, so the interface built on them links and reports failure.
#include "modules/vantel_python_module.h"

namespace modules {

bool CVantelPythonModule::OnCmdEFSDownload2Mobile(const std::string&, const std::string&) { return false; }

bool CVantelPythonModule::OnCmdVantelCEFSDownload(const std::string&, const std::string&, bool, const std::string&) {
    return false;
}

bool CVantelPythonModule::OnCmdVantelCEFSEmerg(const std::string&, const std::string&, const std::string&) {
    return false;
}

bool CVantelPythonModule::_RestoreBRT(const std::string&, const std::string&) { return false; }

bool CVantelPythonModule::_RestoreQCN(int, bool, int) { return false; }

}  // namespace modules
