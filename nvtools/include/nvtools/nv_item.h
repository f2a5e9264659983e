#pragma once
// NV items held in memory: one record (CNVItem), an ordered owning list (CNVItemList) and the
// indexable array a list is handed over in (CNVItemArray).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nvtools {

// How the narrow text of types 80 and 81 is taken: Ansi for the end-user build (the program's
// narrow text, UTF-8 on this system), Utf8 for the service build.
enum class TextFieldEncoding { Ansi, Utf8 };

// One NV item: id, name and an owned copy of its value bytes. Copying copies the bytes.
// Whenever the item has data, the buffer holds exactly GetSize() bytes.
class CNVItem {
public:
    CNVItem() = default;
    CNVItem(const uint8_t* data, int32_t size, int32_t id);
    CNVItem(const uint8_t* data, int32_t size, std::string_view name);
    CNVItem(const CNVItem& other);
    CNVItem(CNVItem&& other) noexcept;
    CNVItem& operator=(const CNVItem& other);
    CNVItem& operator=(CNVItem&& other) noexcept;
    ~CNVItem() = default;

    int32_t GetSize() const { return size_; }
    int32_t GetId() const { return id_; }
    std::string GetName() const { return name_; }
    const std::string& Name() const { return name_; }
    // The value bytes, or nullptr when the item has none.
    const uint8_t* GetData() const { return data_.get(); }
    uint8_t* GetData() { return data_.get(); }

    // Resizes the buffer to n bytes, keeping the leading bytes; added bytes are zero.
    // A negative n releases the buffer.
    void SetSize(int32_t n);
    void SetId(int32_t id) { id_ = id; }
    // Decimal conversion as the C library does it (see ParseDecimal).
    void SetIdFromText(std::string_view text);
    void SetName(std::string_view name) { name_ = name; }
    // Replaces the buffer with a copy of n bytes; a null pointer gives n zero bytes.
    void SetData(const uint8_t* bytes, int32_t n);

    // One field of the packed value, as text. type: 1 and 3 u8; 2 u16 and 4 i16; 5 and 6 i32
    // (little-endian, text by decimal conversion cut to the width); 336 a flag byte (1 or 0);
    // 80 UTF-16LE and 81 UTF-8 text, zero-filled to length bytes; 256 and 257 bytes of text ended
    // by a last field byte of 0 or 0xFF. Any other type, an item without data, or a field not
    // wholly inside the data is left alone (reads as an empty text). A text longer than its field
    // is cut; types 80 and 81 cut it at a whole character.
    void SetFieldFromText(int offset, int length, int type, std::string_view text,
                          TextFieldEncoding encoding = TextFieldEncoding::Ansi);
    std::string GetFieldAsText(int offset, int length, int type,
                               TextFieldEncoding encoding = TextFieldEncoding::Ansi) const;

private:
    int32_t size_ = -1;
    int32_t id_ = -1;
    std::string name_;
    std::unique_ptr<uint8_t[]> data_;
};

// The growable array a list is handed over in by index. Index access outside 0..count-1 throws
// std::invalid_argument.
class CNVItemArray {
public:
    int GetSize() const { return static_cast<int>(items_.size()); }
    int GetCount() const { return GetSize(); }
    // Grows with default items or shrinks from the end; a negative size throws.
    void SetSize(int n);
    int Add(const CNVItem& item);
    const CNVItem& GetAt(int i) const;
    CNVItem& ElementAt(int i);
    void SetAt(int i, const CNVItem& item);
    CNVItem& operator[](int i) { return ElementAt(i); }
    const CNVItem& operator[](int i) const { return GetAt(i); }
    void RemoveAll() { items_.clear(); }

private:
    void check(int i) const;
    std::vector<CNVItem> items_;
};

// An ordered list of item copies, addressed by 0-based position. Items live at stable addresses
// until they are removed, so pointers from GetAtPtr/GetById survive later additions and sorting.
class CNVItemList {
public:
    CNVItemList() = default;
    CNVItemList(const CNVItemList& other);
    CNVItemList& operator=(const CNVItemList& other);
    CNVItemList(CNVItemList&&) noexcept = default;
    CNVItemList& operator=(CNVItemList&&) noexcept = default;

    // Appends a copy; returns its position.
    int Add(const CNVItem& item);
    // Appends copies of the other list's items; returns the count before appending.
    int Append(const CNVItemList& other);
    // Appends copies of the array's elements; returns the count minus one afterwards.
    int AppendArray(const CNVItemArray& array);
    // Empties the array and fills it with copies of the list's items, in order.
    CNVItemArray& CopyToArray(CNVItemArray& array) const;

    int GetCount() const { return static_cast<int>(items_.size()); }
    std::optional<CNVItem> GetAt(int i) const;
    CNVItem* GetAtPtr(int i);
    const CNVItem* GetAtPtr(int i) const;

    int FindIndexById(int32_t id) const;
    int FindIndexByName(std::string_view name) const;
    CNVItem* GetById(int32_t id);
    const CNVItem* GetById(int32_t id) const;
    CNVItem* GetByName(std::string_view name);
    const CNVItem* GetByName(std::string_view name) const;
    bool ContainsId(int32_t id) const { return FindIndexById(id) >= 0; }
    bool ContainsName(std::string_view name) const { return FindIndexByName(name) >= 0; }

    // Ascending by id; items with equal ids end in the reverse of their earlier order.
    void SortById();
    void RemoveAll() { items_.clear(); }

private:
    std::vector<std::unique_ptr<CNVItem>> items_;
};

// The C library's decimal conversion (atoi): leading blanks, an optional sign, decimal digits;
// anything else ends the number, no digits give 0. Values beyond 32 bits are clamped.
int32_t ParseDecimal(std::string_view text);

}  // namespace nvtools
