#include "nvtools/nv_item.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nvtools {

namespace {

std::unique_ptr<uint8_t[]> copyBytes(const uint8_t* bytes, int32_t n) {
    if (n < 0) return nullptr;
    auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(n));  // zeroed
    if (bytes != nullptr && n > 0) std::memcpy(buffer.get(), bytes, static_cast<size_t>(n));
    return buffer;
}

}  // namespace

int32_t ParseDecimal(std::string_view text) {
    size_t i = 0;
    auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Clamped rather than wrapped, so an absurd id never turns into a plausible one.
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;
    }
    if (negative) value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// --- CNVItem ---

CNVItem::CNVItem(const uint8_t* data, int32_t size, int32_t id) : size_(size), id_(id), data_(copyBytes(data, size)) {}

CNVItem::CNVItem(const uint8_t* data, int32_t size, std::string_view name)
    : size_(size), name_(name), data_(copyBytes(data, size)) {}

CNVItem::CNVItem(const CNVItem& other)
    : size_(other.size_), id_(other.id_), name_(other.name_),
      data_(other.data_ ? copyBytes(other.data_.get(), other.size_) : nullptr) {}

CNVItem::CNVItem(CNVItem&& other) noexcept
    : size_(other.size_), id_(other.id_), name_(std::move(other.name_)), data_(std::move(other.data_)) {
    other.size_ = -1;
}

CNVItem& CNVItem::operator=(const CNVItem& other) {
    if (this != &other) {
        data_ = other.data_ ? copyBytes(other.data_.get(), other.size_) : nullptr;
        size_ = other.size_;
        id_ = other.id_;
        name_ = other.name_;
    }
    return *this;
}

CNVItem& CNVItem::operator=(CNVItem&& other) noexcept {
    if (this != &other) {
        data_ = std::move(other.data_);
        size_ = other.size_;
        id_ = other.id_;
        name_ = std::move(other.name_);
        other.size_ = -1;
    }
    return *this;
}

void CNVItem::SetSize(int32_t n) {
    auto buffer = copyBytes(nullptr, n);
    if (buffer && data_ && size_ > 0) std::memcpy(buffer.get(), data_.get(), static_cast<size_t>(std::min(size_, n)));
    data_ = std::move(buffer);
    size_ = n;
}

void CNVItem::SetIdFromText(std::string_view text) { id_ = ParseDecimal(text); }

void CNVItem::SetData(const uint8_t* bytes, int32_t n) {
    data_ = copyBytes(bytes, n);  // copy first: bytes may point into our own buffer
    size_ = n;
}

// --- CNVItemArray ---

void CNVItemArray::check(int i) const {
    if (i < 0 || i >= GetSize()) throw std::invalid_argument("NV item array index out of range");
}

void CNVItemArray::SetSize(int n) {
    if (n < 0) throw std::invalid_argument("negative NV item array size");
    items_.resize(static_cast<size_t>(n));
}

int CNVItemArray::Add(const CNVItem& item) {
    items_.push_back(item);
    return GetSize() - 1;
}

const CNVItem& CNVItemArray::GetAt(int i) const {
    check(i);
    return items_[static_cast<size_t>(i)];
}

CNVItem& CNVItemArray::ElementAt(int i) {
    check(i);
    return items_[static_cast<size_t>(i)];
}

void CNVItemArray::SetAt(int i, const CNVItem& item) { ElementAt(i) = item; }

// --- CNVItemList ---

CNVItemList::CNVItemList(const CNVItemList& other) { Append(other); }

CNVItemList& CNVItemList::operator=(const CNVItemList& other) {
    if (this != &other) {
        CNVItemList copy(other);
        *this = std::move(copy);
    }
    return *this;
}

int CNVItemList::Add(const CNVItem& item) {
    items_.push_back(std::make_unique<CNVItem>(item));
    return GetCount() - 1;
}

int CNVItemList::Append(const CNVItemList& other) {
    const int before = GetCount();
    const size_t n = other.items_.size();  // fixed first, so appending a list to itself ends
    items_.reserve(items_.size() + n);
    for (size_t i = 0; i < n; ++i) items_.push_back(std::make_unique<CNVItem>(*other.items_[i]));
    return before;
}

int CNVItemList::AppendArray(const CNVItemArray& array) {
    for (int i = 0; i < array.GetSize(); ++i) Add(array.GetAt(i));
    return GetCount() - 1;
}

CNVItemArray& CNVItemList::CopyToArray(CNVItemArray& array) const {
    array.RemoveAll();
    array.SetSize(GetCount());
    for (int i = 0; i < GetCount(); ++i) array.SetAt(i, *items_[static_cast<size_t>(i)]);
    return array;
}

std::optional<CNVItem> CNVItemList::GetAt(int i) const {
    const CNVItem* item = GetAtPtr(i);
    if (item == nullptr) return std::nullopt;
    return *item;
}

CNVItem* CNVItemList::GetAtPtr(int i) {
    return i >= 0 && i < GetCount() ? items_[static_cast<size_t>(i)].get() : nullptr;
}

const CNVItem* CNVItemList::GetAtPtr(int i) const {
    return i >= 0 && i < GetCount() ? items_[static_cast<size_t>(i)].get() : nullptr;
}

int CNVItemList::FindIndexById(int32_t id) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i]->GetId() == id) return static_cast<int>(i);
    return -1;
}

int CNVItemList::FindIndexByName(std::string_view name) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i]->Name() == name) return static_cast<int>(i);
    return -1;
}

CNVItem* CNVItemList::GetById(int32_t id) { return GetAtPtr(FindIndexById(id)); }
const CNVItem* CNVItemList::GetById(int32_t id) const { return GetAtPtr(FindIndexById(id)); }
CNVItem* CNVItemList::GetByName(std::string_view name) { return GetAtPtr(FindIndexByName(name)); }
const CNVItem* CNVItemList::GetByName(std::string_view name) const { return GetAtPtr(FindIndexByName(name)); }

void CNVItemList::SortById() {
    // Moving the largest remaining id to the front, ties nearest the front first, picks the items
    // in stable descending order and leaves them in the reverse of that order.
    std::stable_sort(items_.begin(), items_.end(),
                     [](const auto& a, const auto& b) { return a->GetId() > b->GetId(); });
    std::reverse(items_.begin(), items_.end());
}

}  // namespace nvtools
