// The package step: the package opened and extracted once per process, its parts given to the
// file records, and its version record read from the AMSS image.
#include "engine/update_engine.h"

namespace engine {

// Until the package step is written: only an already extracted package counts.
int CUpdateEngine::Files() { return packageExtracted ? 0 : -1; }
int CUpdateEngine::UCE(const char* /*path*/) { return -1; }
int CUpdateEngine::SearchForFiles(int /*mode*/) { return 0; }
int CUpdateEngine::SearchForUCC() { return 0; }
int CUpdateEngine::CheckSWVersion(int /*mode*/, const char* /*amssPath*/) { return 0; }
void CUpdateEngine::GetNewSWVersion(std::string& out, const char* /*file*/, const char* /*marker*/) { out.clear(); }
const uint8_t* CUpdateEngine::bfind(const uint8_t* /*data*/, const char* /*marker*/, size_t /*length*/) { return nullptr; }

}  // namespace engine
