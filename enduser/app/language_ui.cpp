#include "language_ui.h"

#include <QCollator>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLocale>
#include <QSysInfo>

#include <mutex>
#include <utility>

#include "enduser/language.h"
#include "enduser/ui_shared.h"

namespace enduser {
namespace {

// The program's heights are cell heights (ascent plus descent), as GDI font heights are taken;
// the UI face's em is 2048/2288 of its cell, so 16 draws at 14 px and 14 at 12 px.
int EmPixels(int cellHeight) { return cellHeight * 2048 / 2288; }

// Any LANGTEXT file is a few kilobytes; this only bounds a broken resource.
constexpr qint64 kMaxLangTextBytes = 1 << 20;

QFontDatabase::WritingSystem WritingSystemOf(int codePage) {
    switch (codePage) {
        case 936: return QFontDatabase::SimplifiedChinese;
        case 950: return QFontDatabase::TraditionalChinese;
        case 1255: return QFontDatabase::Hebrew;
        case 1256: return QFontDatabase::Arabic;
        case 1253: return QFontDatabase::Greek;
        case 874: return QFontDatabase::Thai;
        case 1251: return QFontDatabase::Cyrillic;
        default: return QFontDatabase::Latin;  // 1252, 1250 and 1254 are Latin scripts
    }
}

class QtFontProvider : public FontProvider {
public:
    std::vector<std::string> FamiliesFor(int codePage) const override {
        std::vector<std::string> families;
        for (const QString& family : QFontDatabase::families(WritingSystemOf(codePage))) {
            families.push_back(family.toStdString());
        }
        return families;
    }
};

QFont MakeFont(const QStringList& families, int cellHeight) {
    QFont font;
    font.setFamilies(families);
    font.setPixelSize(EmPixels(cellHeight));
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

// The family the font matcher settles on for a face (the UI font's own height); an empty face
// leaves the choice to it.
std::string ChosenFamily(const std::string& face) {
    QStringList families;
    if (!face.empty()) families << QString::fromStdString(face);
    return QFontInfo(MakeFont(families, 16)).family().toStdString();
}

}  // namespace

QFont UiFont(const UiShared& shared, int pixelHeight) {
    std::string face;
    int charset = 0;
    {
        std::lock_guard<std::mutex> lock(shared.stringsLock);
        face = shared.fontFace;
        charset = shared.charset;
    }
    // The character set's own face first, since a font is asked for by character set as much as by
    // face; the start-up face next; Qt falls back per glyph after both.
    static const FontSupport faces;
    QStringList families;
    if (const FontRecord* record = faces.ForCharset(charset)) families << QString::fromStdString(record->face);
    if (!face.empty() && !families.contains(QString::fromStdString(face))) families << QString::fromStdString(face);
    return MakeFont(families, pixelHeight);
}

struct LanguageUi::State {
    UiShared& shared;
    TraceFn trace;
    FontSupport fonts;

    void Trace(const std::string& line) const {
        if (trace) trace(line);
    }
};

LanguageUi::LanguageUi(UiShared& shared, TraceFn trace) : state_(new State{shared, std::move(trace), FontSupport()}) {}

LanguageUi::~LanguageUi() = default;

void LanguageUi::Startup() { Startup(QLocale::system(), QtFontProvider()); }

void LanguageUi::Startup(const QLocale& locale, const FontProvider& fonts) {
    state_->Trace(QCoreApplication::applicationFilePath().toStdString());
    const QStringList kernel = QSysInfo::kernelVersion().split('.');
    const int major = kernel.value(0).toInt();
    const int minor = kernel.value(1).toInt();
    state_->Trace("OS Version: \t" + std::to_string(major) + "." + std::to_string(minor) + "\r\n\t\tPlatformID: " +
                  QSysInfo::kernelType().toStdString() + "\r\n\t\t" + QSysInfo::kernelVersion().toStdString());
    state_->Trace("OS: " + QSysInfo::prettyProductName().toStdString());

    // A language the system has no native name for goes by its English name, as the list's entries
    // do; an empty name would be a prefix of every entry and select the first one.
    QString systemName = locale.nativeLanguageName();
    if (systemName.isEmpty()) systemName = QLocale::languageToString(locale.language());
    StartupChoice choice = ChooseStartupLanguage(locale.name().toStdString(), systemName.toStdString(), fonts);
    for (const std::string& line : choice.trace) state_->Trace(line);
    state_->fonts = choice.fonts;
    {
        std::lock_guard<std::mutex> lock(state_->shared.stringsLock);
        state_->shared.codePage = choice.codePage;
        state_->shared.charset = choice.row->charset;
        state_->shared.languageName = choice.languageName;
    }
    LoadLanguageText(choice.row->resourceId);
    const std::string chosen = ChosenFamily(choice.face);
    {
        std::lock_guard<std::mutex> lock(state_->shared.stringsLock);
        state_->shared.fontFace = chosen;
    }
    state_->Trace("Selected Font: " + chosen);
}

bool LanguageUi::LoadLanguageText(int resourceId) {
    QFile file(QStringLiteral(":/langtext/%1").arg(resourceId));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxLangTextBytes) return false;
    const QByteArray bytes = file.read(kMaxLangTextBytes);
    LangText text;
    if (!ParseLangText(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size()),
                       text)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state_->shared.stringsLock);
    state_->shared.langText = std::move(text);
    return true;
}

void LanguageUi::FillLanguageCombo(QComboBox* combo) {
    combo->setFont(UiFont(state_->shared, 16));
    combo->clear();
    // A sorted list: each entry goes in before the first one the collator places after it.
    QCollator collator{QLocale()};
    for (const std::string& entry : LanguageListEntries(state_->fonts)) {
        const QString text = QString::fromStdString(entry);
        int position = 0;
        while (position < combo->count() && collator.compare(combo->itemText(position), text) <= 0) ++position;
        combo->insertItem(position, text);
    }
    QString name;
    {
        std::lock_guard<std::mutex> lock(state_->shared.stringsLock);
        name = QString::fromStdString(state_->shared.languageName);
    }
    int selected = -1;
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemText(i).startsWith(name, Qt::CaseInsensitive)) {
            selected = i;
            break;
        }
    }
    combo->setCurrentIndex(selected);
}

bool LanguageUi::SelectLanguage(QComboBox* combo) {
    if (combo->currentIndex() < 0) return false;
    const std::string text = combo->currentText().toStdString();
    LanguageSelection selection;
    {
        std::lock_guard<std::mutex> lock(state_->shared.stringsLock);
        selection = SelectLanguageText(text, state_->shared.languageName);
        if (!selection.changed) return true;
        state_->shared.languageName = text;
        state_->shared.charset = selection.row->charset;
        state_->shared.codePage = selection.row->codePage;
    }
    for (const std::string& line : selection.trace) state_->Trace(line);
    LoadLanguageText(selection.row->resourceId);
    state_->Trace("Selected Font: " + ChosenFamily(state_->fonts.FaceForCharset(selection.row->charset)));
    return true;
}

}  // namespace enduser
