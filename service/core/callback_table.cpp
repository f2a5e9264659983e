#include "callback_table.h"

#include <array>

#include "quiltor/auto_destruction.h"

namespace quiltor {

namespace {

struct ModelRow {
    const char* modelText;
    int pictureId;
};
// Index = model index; a model text not listed shows picture 0.
constexpr std::array<ModelRow, 6> kModels{{
    {"WPK31", 149},
    {"RT40", 161},
    {"WP31", 151},
    {"ZEBRIN", 165},
    {"COVAL", 166},
    {"PRAVOK", 168},
}};

struct LabelRow {
    int code;
    const char* label;
};
constexpr LabelRow kLabelled[] = {
    {903, "Your phone HW ver.: "},
    {900, "Your phone SW ver.: "},
    {907, "Your phone customization ver.: "},
    {933, "New customization ver.: "},
    {901, "New SW ver.: "},
    {908, "New SW is for HW ver.: "},
    {905, "IMEI nr.: "},
};

}  // namespace

int ModelIndexOf(const std::string& modelText) {
    for (size_t i = 0; i < kModels.size(); ++i)
        if (modelText == kModels[i].modelText) return static_cast<int>(i);
    return 0;
}

int PictureIdOf(int modelIndex) {
    if (modelIndex < 0 || modelIndex >= static_cast<int>(kModels.size())) modelIndex = 0;
    return kModels[static_cast<size_t>(modelIndex)].pictureId;
}

std::string ImeiAnswerText(const ImeiQuestionAnswer& answer) {
    // Every answer but a chosen file refuses: the engine must never read its own "*.brt" back.
    if (answer.result != ImeiQuestionAnswer::Result::Yes || !answer.fileChosen || answer.path.empty()) return {};
    std::string path = answer.path;
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (path.find('.', nameStart) == std::string::npos) path += ".brt";
    // A path that does not fit the engine's buffer is refused: cut, it would name another file.
    return path.size() <= kPathTextBytes ? path : std::string();
}

namespace detail {

CodeEffect EffectOf(int code, const std::string& text, bool autoDestruction) {
    CodeEffect effect;
    for (const LabelRow& row : kLabelled) {
        if (row.code != code) continue;
        effect.hasLine = true;
        effect.line = row.label + text;
        effect.picture = code == 903;
        effect.imei = code == 905;
        return effect;
    }
    if (code >= 935 && code <= 979) {
        effect.storePath = true;
        return effect;
    }
    switch (code) {
    case 902:
    case 927:
    case 909:  // the library version: its line was never shown
        return effect;
    case 980:
        effect.question = true;
        return effect;
    case 802:
    case 906:
        effect.hasLine = !autoDestruction;
        effect.line = text;
        effect.image = LineImage::Warning;
        return effect;
    default:
        break;
    }
    effect.hasLine = true;
    effect.line = text;
    if (code >= 800 && code <= 898) {
        effect.image = LineImage::Error;
        effect.error = true;
        if (code == 801) effect.statusText = "Disconnected";
        else if (code != 808) effect.statusText = "Error";
    }
    return effect;
}

}  // namespace detail
}  // namespace quiltor
