#pragma once
// Searches text files of a folder (optionally its subfolders) for lines holding a pattern. The
// installer uses it to find the system's installed INF copies that name one of the phone's ids.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace driverinst {

struct FindHit {
    std::string directory;  // the folder the file was found in: the start folder, "/" and subfolder names
    std::string fileName;
    int lineNumber = 0;     // counted from 1
    std::string line;       // as read: CR dropped, LF kept
};

// Receives each report line (the Windows form sent them to a list box).
using FindReport = std::function<void(const std::string&)>;

class CFindInFiles {
public:
    static constexpr int kSubdirectories = 1;
    static constexpr int kRegularExpression = 2;
    static constexpr std::size_t kMaxLine = 65535;

    CFindInFiles(std::string startDirectory, std::string fileMasks, int flags);
    ~CFindInFiles();
    CFindInFiles(const CFindInFiles&) = delete;
    CFindInFiles& operator=(const CFindInFiles&) = delete;

    // cancel may be null: such a search is never cancelled. An empty report shows nothing.
    void Find(const std::string& pattern, FindReport report, const std::atomic<bool>* cancel);
    // index below HitArraySize(); past the end an empty hit.
    FindHit GetHit(std::size_t index) const;
    std::size_t HitArraySize() const;
    int HitCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace driverinst
