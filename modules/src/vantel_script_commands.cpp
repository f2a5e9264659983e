// The commands a customisation script calls: they read NV items, indexed items and phone files
// into the NV array on first use and change single fields of them there, read values of the plain
// ini file and the phone's software version, and write to the module's log. A failure sets the
// module's error code and gives None; no command raises.
// Python.h first: it sets feature macros the standard headers depend on.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/zip_archive.h"
#include "modules/plain_ini.h"
#include "modules/vantel_python_module.h"
#include "platform/file_io.h"
#include "vantel_local_copies.h"

namespace modules {

namespace {

// This status is not handled as an error when an item is loaded: a read gives None with no error
// code, and a write gives the item its first value.
constexpr std::uint16_t kNvInactiveStatus = 5;
constexpr int kSoftwareVersionItem = 2808;
// An attribute file beside a local copy is a small record; anything larger is not one.
constexpr std::uint64_t kMaxAttributeFileSize = 64 * 1024;

// Only these types go through the text rule. Fields of other types keep the length and size the
// script gave.
bool IsTextType(int type) { return type == 256 || type == 257 || type == 80 || type == 81; }

// The room a text field needs: a text that fills its field gets one byte more for its end, in the
// field and in the item; a one-byte field of a one-byte item becomes two. value (when given) is
// cut to the field.
void ApplyTextFieldRule(int type, std::size_t textLength, std::string* value, int& length, int& size) {
    if (!IsTextType(type)) return;
    // With length and size both 4, "abcd" makes both 5 and "abcdef" is first cut to "abcd", while
    // "ab" changes nothing. The item grows by one byte even if the field is only a part of it.
    if (textLength >= static_cast<std::size_t>(length)) {
        if (value != nullptr) value->resize(static_cast<std::size_t>(length));
        ++length;
        ++size;
    } else if (length == 1 && size == 1) {
        length = size = 2;
    }
}

// Gives size when there is no zero byte, so the result never points past the buffer and needs no
// terminated text.
std::size_t TextLength(const std::uint8_t* data, std::size_t size) {
    return static_cast<std::size_t>(std::find(data, data + size, 0) - data);
}

// Element 3 of item 2808 becomes "ARRAY#2808#3#". Array elements share namedList_ with phone
// files, which are listed by their path, so the name must tell them apart.
std::string ArrayEntryName(int id, int index) {
    return "ARRAY#" + std::to_string(id) + "#" + std::to_string(index) + "#";
}

// The first n bytes of a regular file, zero-filled when it is shorter.
bool ReadFilePrefix(const std::string& path, std::size_t n, std::vector<std::uint8_t>& out) {
    int fd = -1;
    std::uint64_t size = 0;
    if (platform::OpenRegularFileForRead(path, UINT64_MAX, fd, size) != platform::OpenReadResult::Ok) return false;
    platform::UniqueFd file(fd);
    // Zeroed before reading, so bytes past the end of a short file need no further step.
    out.assign(n, 0);
    std::size_t got = 0;
    // read may return fewer bytes than asked for, so the loop goes on until n bytes are there or
    // the file ends. A call interrupted by a signal is repeated.
    while (got < n) {
        const ssize_t r = ::read(file.get(), out.data() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// The path is cut to the longest one allowed, and the zeroed record leaves a zero byte behind it.
// The fixed bytes are set after the copy.
std::vector<std::uint8_t> NewFileAttribute(const std::string& path) {
    std::vector<std::uint8_t> record(kNewFileAttributeSize, 0);
    std::memcpy(record.data(), path.data(), std::min(path.size(), kMaxPhonePathLength));
    record[130] = 0xFF;
    record[131] = 0x00;
    record[132] = 1;
    return record;
}

}  // namespace

// --- Shared parts ---------------------------------------------------------------------------------

bool CVantelPythonModule::CheckFieldSizes(int length, int size) {
    // Both values are later turned into unsigned sizes, where a negative one would become huge.
    // This test must come before the text rule and before any buffer is made.
    if (length >= 1 && size >= 1) return true;
    SetError(-240);
    return false;
}

// The writing commands call this twice, before and after the text rule, as the rule can push a
// permitted size over the limit. A bad size sets -240 and a bad id -239.
bool CVantelPythonModule::CheckNvItem(int id, int size) {
    // Past 128 bytes an item no longer fits the phone's packet; ids are 16 bits on the wire.
    if (size > kNvPacketDataSize) {
        SetError(-240);
        return false;
    }
    if (id < 0 || id > 0xFFFF) {
        SetError(-239);
        return false;
    }
    return true;
}

// Gives the item from the list, loading it from the phone on first use. length and size are
// references because the text rule may widen them for the caller. Null comes with an error code,
// except for an inactive item that is only read.
nvtools::CNVItem* CVantelPythonModule::ReadPlainItem(int id, int type, int& length, int& size, bool forWrite) {
    // A listed item is returned as it stands, with changes made by earlier commands. The phone is
    // not asked, and length and size stay as passed in.
    if (nvtools::CNVItem* listed = itemList_.GetById(id)) return listed;
    // The phone's answer goes into this fixed array, so size must have passed CheckNvItem before
    // the call.
    std::array<std::uint8_t, kNvPacketDataSize> data{};
    std::uint16_t status = 0;
    if (!phoneLayer_ || !phoneLayer_->NvRead(id, data.data(), size, &status)) {
        // No answer at all also changes the connection state, while a bad status below leaves it:
        // there the phone did answer.
        SetPhoneState(kPhoneNotConnected);
        SetError(NvReadErrorCode(0));
        return nullptr;
    }
    if (status == kNvInactiveStatus) {
        // A write gives the item its first value: zeros, with the script's field on top.
        if (!forWrite) return nullptr;
        std::uint16_t written = 0;
        phoneLayer_->NvWrite(id, data.data(), size, &written);
    } else if (status != 0) {
        SetError(NvReadErrorCode(status));
        return nullptr;
    }
    // For a read the text length is known only now, from the loaded bytes. A writing command has
    // applied the rule to its own text already, and a second pass could widen the field again.
    if (!forWrite) {
        ApplyTextFieldRule(type, TextLength(data.data(), data.size()), nullptr, length, size);
        if (!CheckNvItem(id, size)) return nullptr;
    }
    return itemList_.GetAtPtr(itemList_.Add(nvtools::CNVItem(data.data(), size, id)));
}

// The counterpart of ReadPlainItem for one element of an indexed item. It uses raw packets because
// the element index must travel with the id, and keeps the result in namedList_ under its made-up
// name.
nvtools::CNVItem* CVantelPythonModule::ReadArrayEntry(int id, int index, int type, int& length, int& size,
                                                      bool forWrite) {
    const std::string name = ArrayEntryName(id, index);
    if (nvtools::CNVItem* listed = namedList_.GetByName(name)) return listed;
    CVantelPhoneLayer::NvRawPacket request = CVantelPhoneLayer::MakeNvRawPacket(CVantelPhoneLayer::kNvRawRead, id);
    // The cast loses nothing, as both callers have passed the index through CheckArrayIndex.
    request[3] = static_cast<std::uint8_t>(index);
    CVantelPhoneLayer::NvRawPacket response{};
    std::uint8_t status = 0;
    // A short answer, or one for another item or element, is as good as none.
    if (!phoneLayer_ || !phoneLayer_->ExchangeNvRaw(request, response, status)) {
        SetPhoneState(kPhoneNotConnected);
        SetError(NvReadErrorCode(0));
        return nullptr;
    }
    if (status == kNvInactiveStatus) {
        if (!forWrite) return nullptr;
        // The read request is reused with only the command changed. Its id and index are in place
        // and its data bytes are still zero, so the element is first written as zeros. The answer
        // goes to a scratch packet to leave response untouched.
        request[0] = CVantelPhoneLayer::kNvRawWrite;
        CVantelPhoneLayer::NvRawPacket scratch{};
        phoneLayer_->ExchangeNvRaw(request, scratch, status);
    } else if (status != 0) {
        SetError(NvReadErrorCode(status));
        return nullptr;
    }
    // The entry starts at byte 3, which holds the element index. Offset 0 of a script therefore
    // addresses the index byte, and the element's own data begins at offset 1.
    const std::uint8_t* data = response.data() + 3;
    if (!forWrite) {
        ApplyTextFieldRule(type, TextLength(data, kNvPacketDataSize), nullptr, length, size);
        if (!CheckNvItem(id, size)) return nullptr;
    }
    return namedList_.GetAtPtr(namedList_.Add(nvtools::CNVItem(data, size, name)));
}

// Loads the first size bytes of a phone file into the list by way of a local copy. When the file
// cannot be read, a reading command fails with -551 and a writing command starts a new entry of
// zeros.
nvtools::CNVItem* CVantelPythonModule::ReadFileEntry(const std::string& path, int size, bool forWrite) {
    if (nvtools::CNVItem* listed = namedList_.GetByName(path)) return listed;
    // The copy lives in a fresh private folder, never in the work folder: a phone path naming one
    // of the program's files must not overwrite and delete it.
    engine::PrivateTempFolder folder;
    if (!CreateLocalCopyFolder(folder, savedFolder_)) {
        SetError(-238);
        return nullptr;
    }
    const std::string local = folder.path() + "/" + LocalCopyName(path);
    const bool existed = phoneLayer_ && phoneLayer_->EfsRead(path, local);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size), 0);
    std::vector<std::uint8_t> attribute;
    if (existed) {
        // Only as much as the script's size enters the list. A file shorter than that is filled up
        // with zeros.
        if (!ReadFilePrefix(local, data.size(), data)) {
            SetError(-238);
            return nullptr;
        }
        // A missing or unusable attribute file is no failure: eight zero bytes take its place, so
        // each file entry gets an attribute entry.
        if (platform::ReadRegularFile(local + ".att", kMaxAttributeFileSize, attribute) != platform::OpenReadResult::Ok)
            attribute.assign(8, 0);
    } else {
        if (!forWrite) {
            SetError(-551);
            CmdMessage("Error -551 during read file from phone: " + path + ", ");
            return nullptr;
        }
        // A new file: its folders are made on the phone now.
        MakePhoneFolders(phoneLayer_.get(), path);
        attribute = NewFileAttribute(path);
    }
    // The attribute record is added directly after its file and has no name, so only its position
    // ties it to the file. Keep the two calls together and in this order.
    const int at = namedList_.Add(nvtools::CNVItem(data.data(), size, path));
    namedList_.Add(nvtools::CNVItem(attribute.data(), static_cast<int>(attribute.size()), std::string_view()));
    // The pointer is fetched after both additions, so the second one cannot leave it stale should
    // the list move its entries.
    return namedList_.GetAtPtr(at);
}

// The common start of both file commands. Key and path are stored before the checks so that an
// error has its context. An empty or too long path gives -238, and a bad size gives -240.
bool CVantelPythonModule::StoreFileCommand(const std::string& key, const std::string& path, int length, int size) {
    currentKey_ = key;
    currentFile_ = path;
    // The path must fit its attribute record with the record's last path byte zero.
    if (path.empty() || path.size() > kMaxPhonePathLength) {
        SetError(-238);
        return false;
    }
    if (!CheckFieldSizes(length, size)) return false;
    // ReadFileEntry allocates a buffer of this size, so a script's number is limited before it
    // gets there.
    if (size > kMaxPhoneFileEntrySize) {
        SetError(-240);
        return false;
    }
    return true;
}

// --- The commands ---------------------------------------------------------------------------------

void CVantelPythonModule::WriteNVItem(const std::string& key, const std::string& value, int id, int offset, int length,
                                      int type, int size) {
    // Set before any check, since errorState_ refers to these two fields when an error is set.
    currentKey_ = key;
    currentNvId_ = id;
    // Checked before the text rule too, which could otherwise grow the largest int past its range.
    if (!CheckFieldSizes(length, size) || !CheckNvItem(id, size)) return;
    // The rule may cut the text to its field, so it works on a copy.
    std::string text = value;
    ApplyTextFieldRule(type, text.size(), &text, length, size);
    // A text that fills a 128-byte item makes it 129 bytes long, which passes the first check but
    // must be refused here.
    if (!CheckNvItem(id, size)) return;
    // The field is changed in the listed item. The phone itself is written here only when
    // ReadPlainItem gives an inactive item its first value.
    if (nvtools::CNVItem* item = ReadPlainItem(id, type, length, size, true))
        item->SetFieldFromText(offset, length, type, text, nvtools::TextFieldEncoding::Utf8);
}

// Runs the same checks as WriteNVItem, and then tests the index, before the phone is asked for
// anything.
void CVantelPythonModule::WriteNVArrayItem(const std::string& key, const std::string& value, int id, int offset,
                                           int length, int type, int index, int size) {
    currentKey_ = key;
    currentNvId_ = id;
    if (!CheckFieldSizes(length, size) || !CheckNvItem(id, size)) return;
    std::string text = value;
    ApplyTextFieldRule(type, text.size(), &text, length, size);
    if (!CheckNvItem(id, size) || !CheckArrayIndex(index)) return;
    if (nvtools::CNVItem* entry = ReadArrayEntry(id, index, type, length, size, true))
        entry->SetFieldFromText(offset, length, type, text, nvtools::TextFieldEncoding::Utf8);
}

// Works on a list entry named by the path, so it sets no NV id. The text rule is applied before
// loading, so a new entry is made with the widened size.
void CVantelPythonModule::WriteNVItemFile(const std::string& key, const std::string& value, const std::string& path,
                                          int offset, int length, int type, int size) {
    if (!StoreFileCommand(key, path, length, size)) return;
    std::string text = value;
    ApplyTextFieldRule(type, text.size(), &text, length, size);
    if (nvtools::CNVItem* entry = ReadFileEntry(path, size, true))
        entry->SetFieldFromText(offset, length, type, text, nvtools::TextFieldEncoding::Utf8);
}

std::optional<std::string> CVantelPythonModule::ReadNVItem(const std::string& key, int id, int offset, int length,
                                                           int type, int size) {
    currentKey_ = key;
    currentNvId_ = id;
    if (!CheckFieldSizes(length, size) || !CheckNvItem(id, size)) return std::nullopt;
    // length and size are passed by reference, so the field read below includes the byte that the
    // text rule may have added during loading.
    const nvtools::CNVItem* item = ReadPlainItem(id, type, length, size, false);
    if (item == nullptr) return std::nullopt;
    return item->GetFieldAsText(offset, length, type, nvtools::TextFieldEncoding::Utf8);
}

std::optional<std::string> CVantelPythonModule::ReadNVArrayItem(const std::string& key, int id, int offset,
                                                                int length, int type, int index, int size) {
    currentKey_ = key;
    currentNvId_ = id;
    if (!CheckFieldSizes(length, size) || !CheckNvItem(id, size) || !CheckArrayIndex(index)) return std::nullopt;
    // An inactive element gives None without an error code, so a script cannot tell it from other
    // failures by the result alone.
    const nvtools::CNVItem* entry = ReadArrayEntry(id, index, type, length, size, false);
    if (entry == nullptr) return std::nullopt;
    return entry->GetFieldAsText(offset, length, type, nvtools::TextFieldEncoding::Utf8);
}

std::optional<std::string> CVantelPythonModule::ReadNVItemFile(const std::string& key, const std::string& path,
                                                               int offset, int length, int type, int size) {
    if (!StoreFileCommand(key, path, length, size)) return std::nullopt;
    // Unlike the NV reads, a file read leaves length and size as the script gave them.
    const nvtools::CNVItem* entry = ReadFileEntry(path, size, false);
    if (entry == nullptr) return std::nullopt;
    return entry->GetFieldAsText(offset, length, type, nvtools::TextFieldEncoding::Utf8);
}

bool CVantelPythonModule::CheckArrayIndex(int index) {
    // The index travels in one byte of the raw packet, so 256 would wrap to element 0.
    if (index >= 0 && index <= 0xFF) return true;
    SetError(-239);
    return false;
}

std::optional<std::string> CVantelPythonModule::ReadValueFromIniFile(std::string_view key) {
    std::vector<std::string> lines;
    // The file is read again on each call, so a script sees the ini of the latest SetPlainIniPath.
    // Only an unreadable file sets -235; the result of the key lookup is handed on as it is.
    if (!ReadPlainIniLines(GetPlainIniPath(), lines)) {
        SetError(-235);
        return std::nullopt;
    }
    return FindPlainIniValue(lines, key);
}

// Reads the item straight from the phone and does not put it in itemList_, so asking for the
// version leaves no entry in the NV array. An inactive item is an error here, like any other
// status except 0.
std::optional<std::string> CVantelPythonModule::GetPhoneSWVersion() {
    if (PhoneUnusable()) return std::nullopt;
    std::array<std::uint8_t, kNvPacketDataSize> data{};
    std::uint16_t status = 0;
    if (!phoneLayer_->NvRead(kSoftwareVersionItem, data.data(), kNvPacketDataSize, &status)) {
        SetPhoneState(kPhoneNotConnected);
        SetError(NvReadErrorCode(0));
        return std::nullopt;
    }
    if (status != 0) {
        SetError(NvReadErrorCode(status));
        return std::nullopt;
    }
    // The version ends at its first zero byte, or takes the whole buffer if there is none.
    return std::string(reinterpret_cast<const char*>(data.data()), TextLength(data.data(), data.size()));
}

// --- The Python side ------------------------------------------------------------------------------

namespace {

// The arguments of a command by its format ('s' text, 'i' int): text is str or bytes without a
// zero byte, an int is an integer in C int range (a float is no int). False with no Python
// error left set.
bool ParseArguments(PyObject* args, std::string_view format, std::vector<std::string>& texts, std::vector<int>& ints) {
    if (!PyTuple_Check(args) || PyTuple_Size(args) != static_cast<Py_ssize_t>(format.size())) return false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A borrowed reference, owned by the tuple, so it must not be released here.
        PyObject* item = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
        if (format[i] == 's') {
            std::string text;
            if (!CModulePython::TextFromPython(item, text) || text.find('\0') != std::string::npos) return false;
            // Texts and numbers are collected apart, each in the order of the format. "ssiiiii"
            // fills texts 0 to 1 and ints 0 to 4, whatever their places in the call.
            texts.push_back(std::move(text));
            continue;
        }
        if (PyFloat_Check(item)) return false;
        const long value = PyLong_AsLong(item);
        // PyLong_AsLong returns -1 both for the number -1 and for a failure, and only the pending
        // error tells them apart. The range test is needed where long is wider than int:
        // 2147483648 fits the first but not the second.
        if ((value == -1 && PyErr_Occurred()) || value < INT_MIN || value > INT_MAX) {
            PyErr_Clear();
            return false;
        }
        ints.push_back(static_cast<int>(value));
    }
    return true;
}

// The command's module, or null (then the command does nothing).
CVantelPythonModule* Parsed(PyObject* args, std::string_view format, std::vector<std::string>& texts,
                            std::vector<int>& ints) {
    // Without a module there is nowhere to put an error code, so the command ends silently. Wrong
    // arguments set -239 on the module.
    CVantelPythonModule* module = CVantelPythonModule::Active();
    if (module == nullptr) return nullptr;
    if (ParseArguments(args, format, texts, ints)) return module;
    module->SetError(-239);
    return nullptr;
}

// Returns a new reference in each case. A text that cannot be converted gives None too, and the
// Python error is cleared so that the command does not raise.
PyObject* TextOrNone(const std::optional<std::string>& text) {
    if (!text) Py_RETURN_NONE;
    PyObject* result = CModulePython::TextToPython(*text);
    if (result != nullptr) return result;
    PyErr_Clear();
    Py_RETURN_NONE;
}

std::string StringForm(PyObject* object) {
    std::string text;
    PyObject* str = PyObject_Str(object);
    // The null test comes first because str() of a script's object can fail. Such an object counts
    // as an empty text, and the error is cleared below.
    if (str == nullptr || !CModulePython::TextFromPython(str, text)) text.clear();
    Py_XDECREF(str);
    PyErr_Clear();
    return text;
}

PyObject* PyMessage(PyObject*, PyObject* args) {
    std::string text;
    // Takes any number of arguments of any type and joins them without a separator: ("a", 1) is
    // logged as "a1".
    for (Py_ssize_t i = 0; PyTuple_Check(args) && i < PyTuple_Size(args); ++i) text += StringForm(PyTuple_GetItem(args, i));
    if (CVantelPythonModule* module = CVantelPythonModule::Active()) module->CmdMessage(text);
    Py_RETURN_NONE;
}

PyObject* PyReadValueFromIniFile(PyObject*, PyObject* args) {
    CVantelPythonModule* module = CVantelPythonModule::Active();
    if (module == nullptr) Py_RETURN_NONE;
    if (!PyTuple_Check(args) || PyTuple_Size(args) != 1) {
        module->SetError(-239);
        Py_RETURN_NONE;
    }
    // The key may be of any type, as its string form is used: the number 12 looks up the key "12".
    return TextOrNone(module->ReadValueFromIniFile(StringForm(PyTuple_GetItem(args, 0))));
}

PyObject* PyReadPhoneSWVersion(PyObject*, PyObject* args) {
    CVantelPythonModule* module = CVantelPythonModule::Active();
    if (module == nullptr) Py_RETURN_NONE;
    // One argument is required, but its value is not used.
    if (!PyTuple_Check(args) || PyTuple_Size(args) != 1) {
        module->SetError(-239);
        Py_RETURN_NONE;
    }
    return TextOrNone(module->GetPhoneSWVersion());
}

PyObject* PyWriteNVItem(PyObject*, PyObject* args) {
    std::vector<std::string> s;
    std::vector<int> i;
    // The numbers are id, offset, length, type and size, in that order. The format must match the
    // indexes used here, as the vectors are not checked again.
    if (CVantelPythonModule* m = Parsed(args, "ssiiiii", s, i)) m->WriteNVItem(s[0], s[1], i[0], i[1], i[2], i[3], i[4]);
    Py_RETURN_NONE;
}

PyObject* PyWriteNVArrayItem(PyObject*, PyObject* args) {
    std::vector<std::string> s;
    std::vector<int> i;
    // Six numbers here: the element index comes between type and size.
    if (CVantelPythonModule* m = Parsed(args, "ssiiiiii", s, i))
        m->WriteNVArrayItem(s[0], s[1], i[0], i[1], i[2], i[3], i[4], i[5]);
    Py_RETURN_NONE;
}

PyObject* PyWriteNVItemFile(PyObject*, PyObject* args) {
    std::vector<std::string> s;
    std::vector<int> i;
    // The third text is the phone path, which takes the place of the numeric id.
    if (CVantelPythonModule* m = Parsed(args, "sssiiii", s, i))
        m->WriteNVItemFile(s[0], s[1], s[2], i[0], i[1], i[2], i[3]);
    Py_RETURN_NONE;
}

PyObject* PyReadNVItem(PyObject*, PyObject* args) {
    std::vector<std::string> s;
    std::vector<int> i;
    // No value is passed, so the key is the only text and the first number is again the id.
    CVantelPythonModule* m = Parsed(args, "siiiii", s, i);
    if (m == nullptr) Py_RETURN_NONE;
    return TextOrNone(m->ReadNVItem(s[0], i[0], i[1], i[2], i[3], i[4]));
}

PyObject* PyReadNVArrayItem(PyObject*, PyObject* args) {
    std::vector<std::string> s;
    std::vector<int> i;
    // The same order as for writing, with the index before the size.
    CVantelPythonModule* m = Parsed(args, "siiiiii", s, i);
    if (m == nullptr) Py_RETURN_NONE;
    return TextOrNone(m->ReadNVArrayItem(s[0], i[0], i[1], i[2], i[3], i[4], i[5]));
}

PyObject* PyReadNVItemFile(PyObject*, PyObject* args) {
    std::vector<std::string> s;
    std::vector<int> i;
    // The second text is the path here, as there is no value before it.
    CVantelPythonModule* m = Parsed(args, "ssiiii", s, i);
    if (m == nullptr) Py_RETURN_NONE;
    return TextOrNone(m->ReadNVItemFile(s[0], s[1], i[0], i[1], i[2], i[3]));
}

}  // namespace

// These names are what scripts call, so renaming one breaks existing scripts. The first command
// that cannot be added ends the loop with false, and those before it stay added.
bool CVantelPythonModule::InscribeOwnPythonIdentifiers() {
    static constexpr struct {
        const char* name;
        PythonCFunction function;
    } kCommands[] = {
        {"MESSAGE", PyMessage},
        {"ReadValueFromIniFile", PyReadValueFromIniFile},
        {"ReadPhoneSWVersion", PyReadPhoneSWVersion},
        {"WriteNVItem", PyWriteNVItem},
        {"WriteNVArrayItem", PyWriteNVArrayItem},
        {"WriteNVItemFile", PyWriteNVItemFile},
        {"ReadNVItem", PyReadNVItem},
        {"ReadNVArrayItem", PyReadNVArrayItem},
        {"ReadNVItemFile", PyReadNVItemFile},
    };
    for (const auto& command : kCommands) {
        // METH_VARARGS makes Python pass the positional arguments as one tuple, the form
        // ParseArguments and the handlers expect.
        if (!AddPythonCommand(command.name, command.function, METH_VARARGS)) return false;
    }
    return true;
}

}  // namespace modules
