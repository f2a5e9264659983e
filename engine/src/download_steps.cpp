// The software and CEFS downloads, the resets and the mode steps.
#include "engine/update_engine.h"

namespace engine {

int CUpdateEngine::DownloadSW() { return -1; }
int CUpdateEngine::DownloadCEFS() { return -1; }
int CUpdateEngine::ResetPhone(int /*wait*/) { return -1; }
int CUpdateEngine::ResetPhoneDL() { return -1; }
int CUpdateEngine::GoOffline() { return -1; }
int CUpdateEngine::GoOnline() { return -1; }
int CUpdateEngine::DisableKeyboard() { return -1; }
int CUpdateEngine::EnableKeyboard() { return -1; }
void CUpdateEngine::InitializeDataStructure(KLIB_ImageTable* /*table*/, CImageFileSet* /*files*/) {}
const void* CUpdateEngine::LoadData(const char* /*path*/, uint32_t* /*size*/, ImageMapping* /*mapping*/) { return nullptr; }
void CUpdateEngine::DeleteDataStructure(KLIB_ImageTable* /*table*/, CImageFileSet* /*files*/) {}
uint8_t CUpdateEngine::SecurityMode(const std::string& /*programmerPath*/) { return 0; }

}  // namespace engine
