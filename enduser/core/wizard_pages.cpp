/*
 * Describes each wizard page as data and builds what is to be drawn from it. BuildPage finds the
 * table row for the current state, chooses between message lines and the page's own lines, and
 * resolves their text references against UiShared while holding stringsLock. Button flags, focus,
 * wait text and percentage are then added to the PageSpec. The hit tests use the same button
 * geometry that Geometry returns.
 */
#include "enduser/wizard_pages.h"

#include <mutex>

#include "enduser/ui_shared.h"

namespace enduser {

namespace {

// Windows RECTs map 1:1 onto Rect: right and bottom are exclusive in both.
constexpr ButtonGeometry kSingle{300, 336, 380, 378, {300, 336, 80, 42}, {301, 337, 78, 40},
                                 {302, 338, 378, 376}, 340, 349, {299, 335, 381, 379}};
// The same button as kSingle moved 49 to the left. A moved button needs the same shift in all its
// horizontal coordinates, or the drawing and the hit area part.
constexpr ButtonGeometry kLeft{251, 336, 331, 378, {251, 336, 80, 42}, {252, 337, 78, 40},
                               {253, 338, 329, 376}, 291, 349, {250, 335, 332, 379}};
// kSingle moved 46 to the right.
constexpr ButtonGeometry kRight{346, 336, 426, 378, {346, 336, 80, 42}, {347, 337, 78, 40},
                                {348, 338, 424, 376}, 386, 349, {345, 335, 427, 379}};

// Where a line's text comes from.
enum class Source { Lang, Msg, Buffer, Port, PhoneVersion, PackageVersion };
// What n means depends on the source: a language line, a message index or a buffer index. The port
// and version sources do not use it.
struct TextRef {
    Source source;
    int n = 0;
};
constexpr TextRef L(int n) { return {Source::Lang, n}; }
constexpr TextRef M(int n) { return {Source::Msg, n}; }
constexpr TextRef B(int n) { return {Source::Buffer, n}; }
constexpr TextRef kPort{Source::Port};
constexpr TextRef kPhoneVersion{Source::PhoneVersion};
constexpr TextRef kPackageVersion{Source::PackageVersion};

// A text and its position on the page.
struct Slot {
    int x, y;
    TextRef text;
};

// lineBuffer[index] = the parts joined by single blanks.
struct BufferRecipe {
    int index;
    std::vector<TextRef> parts;
};

// Says how focusFlag picks the button that gets the focus frame. It must agree with
// OnStartCommand, or the frame would mark a button other than the one the command presses.
enum class FocusRule {
    None,
    SingleWhenFlagClear,  // page 2: the start button unless the list has the focus
    LeftOrRight,          // pages 3 and 8: left when the flag is set, else right
};

// One page of the wizard. The rows are filled by position, so a new field in the middle shifts the
// values after it.
struct PageRow {
    // One page can serve several states, as the first row does for creating and initialising.
    std::vector<int> states;
    ControlShow languageList, progressBar;
    std::vector<Slot> own;
    std::vector<Slot> ownFullErase;  // replaces own while fullEraseWarning is set (page 3)
    std::vector<Slot> messages;      // empty: the page never shows message lines
    std::vector<BufferRecipe> buffers;
    // The label is a line number in the language text, not a message index.
    std::vector<std::pair<ButtonId, int>> buttons;  // button and its label line
    FocusRule focus = FocusRule::None;
    bool blinks = false;      // the wait text while waitTextShown
    bool percentage = false;  // the percentage and the bar position
};

const std::vector<PageRow>& Pages() {
    using C = ControlShow;
    // An empty {} holds the place of an unused field. In the kStateSearching row the four after
    // the own lines stand for the full-erase lines, messages, buffers and buttons, so that page
    // shows no messages.
    static const std::vector<PageRow> rows = {
        {{kStateCreate, kStateInitialising}, C::Hidden, C::Hidden,
         {{220, 320, L(19)}, {220, 340, L(20)}, {220, 360, L(21)}}, {},
         {{220, 300, M(0)}, {220, 320, M(1)}}, {}, {}},
        {{kStateLanguage}, C::Shown, C::Hidden,
         {{145, 320, L(2)}}, {},
         {{220, 290, M(0)}, {220, 310, M(1)}}, {},
         {{ButtonId::Single, 11}}, FocusRule::SingleWhenFlagClear},
        {{kStateWarning}, C::Hidden, C::Hidden,
         {{220, 280, L(140)}, {220, 298, L(141)}, {220, 316, L(142)}, {220, 395, L(108)}},
         {{220, 280, L(143)}, {220, 298, L(144)}, {220, 316, L(145)},
          {125, 334, L(146)}, {125, 352, L(147)}, {125, 370, L(148)}, {220, 395, L(108)}},
         {{220, 290, M(0)}, {220, 310, M(1)}}, {},
         {{ButtonId::Left, 12}, {ButtonId::Right, 13}}, FocusRule::LeftOrRight},
        {{kStateConnect}, C::Hidden, C::Hidden,
         {{145, 300, L(22)}, {145, 320, L(23)}, {145, 340, L(24)}, {145, 360, L(25)}}, {},
         {{220, 290, M(0)}, {220, 310, M(1)}}, {},
         {{ButtonId::Single, 12}}},
        {{kStateSearching}, C::Hidden, C::Hidden,
         {{220, 320, L(27)}}, {}, {}, {}, {}, FocusRule::None, true},
        {{kStateFound}, C::Hidden, C::Hidden,
         {{220, 320, kPort}, {220, 340, L(31)}, {220, 360, L(32)}}, {},
         {{220, 300, M(0)}, {220, 320, M(1)}}, {}, {}, FocusRule::None, true},
        {{kStateSameVersion}, C::Hidden, C::Hidden,
         {{220, 290, B(0)}, {220, 310, L(108)}}, {}, {},
         {{0, {L(106), kPhoneVersion, L(107)}}},
         {{ButtonId::Left, 15}, {ButtonId::Right, 16}}, FocusRule::LeftOrRight},
        {{kStateVersionChange}, C::Hidden, C::Hidden,
         {{220, 320, B(0)}, {220, 340, B(1)}, {220, 360, L(31)}}, {},
         {{220, 300, M(0)}, {220, 320, M(1)}},
         {{0, {L(103), kPhoneVersion}}, {1, {L(104), kPackageVersion, L(105)}}}, {}},
        {{kStateTransferring}, C::Hidden, C::Shown,
         {{220, 320, L(36)}, {220, 340, L(37)}, {220, 360, L(38)}}, {},
         {{220, 300, M(0)}, {220, 320, M(1)}}, {}, {}, FocusRule::None, false, true},
        {{kStateEnd}, C::Hidden, C::Hidden,
         {{145, 320, L(42)}, {145, 340, L(43)}, {145, 360, L(44)}}, {},
         {{220, 290, M(0)}, {220, 310, M(1)}, {220, 385, M(2)}, {220, 405, M(3)}}, {},
         {{ButtonId::Single, 12}}},
    };
    return rows;
}

// Returns null for a state without a page. The rows are static, so the pointer stays valid after
// the call.
const PageRow* FindPage(int state) {
    for (const PageRow& row : Pages()) {
        for (int s : row.states) {
            if (s == state) return &row;
        }
    }
    return nullptr;
}

// Page 7's port line: " COM%d " after the found-at text, before it for right-to-left charsets. It
// is drawn as a left-to-right paragraph, where the port first ends the sentence on the left.
std::string PortLine(const std::string& foundAtText, int comPort, bool rightToLeft) {
    // Port 3 gives " COM3 "; the blanks on both sides separate it from the text in either order.
    const std::string port = " COM" + std::to_string(comPort) + " ";
    return rightToLeft ? port + foundAtText : foundAtText + port;
}

// The caller holds the strings lock.
std::string Resolve(const UiShared& shared, TextRef ref) {
    switch (ref.source) {
        case Source::Lang: return shared.langText.Get(ref.n);
        // The index is not checked here, so the page table must stay within the array; it uses 0
        // to 3.
        case Source::Msg: return shared.msgLine[static_cast<std::size_t>(ref.n)];
        case Source::Buffer: return shared.lineBuffer[static_cast<std::size_t>(ref.n)];
        case Source::Port:
            return PortLine(shared.langText.Get(30), shared.comPort.load(), IsRightToLeftCharset(shared.charset));
        case Source::PhoneVersion: return shared.phoneVersion;
        case Source::PackageVersion: return shared.packageVersion;
    }
    return {};
}

}  // namespace

// The reference is to a constant, so it may be kept. Single also serves as the result for an
// unlisted id.
const ButtonGeometry& Geometry(ButtonId id) {
    switch (id) {
        case ButtonId::Left: return kLeft;
        case ButtonId::Right: return kRight;
        case ButtonId::Single: break;
    }
    return kSingle;
}

// The edges count as inside: x equal to hitRight is still a hit.
bool InsideHitArea(ButtonId id, int x, int y) {
    const ButtonGeometry& g = Geometry(id);
    return x >= g.hitLeft && x <= g.hitRight && y >= g.hitTop && y <= g.hitBottom;
}

// The edges count as outside: at x equal to hitLeft a click is accepted, but the cursor is not
// over the button.
bool StrictlyInside(ButtonId id, int x, int y) {
    const ButtonGeometry& g = Geometry(id);
    return x > g.hitLeft && x < g.hitRight && y > g.hitTop && y < g.hitBottom;
}

int ProgressPercent(float progress) {
    // Clamped before the conversion: a float outside int's range has no defined truncation.
    if (!(progress > 0.0f)) return 0;
    if (progress >= 100.0f) return 100;
    // The fraction is dropped, so 99.9 shows as 99 and 100 appears only when it is reached.
    return static_cast<int>(progress);
}

// Also writes shared.lineBuffer, which is why shared is not const. The caller must not hold
// stringsLock, as it is taken here.
PageSpec BuildPage(UiShared& shared, const WizardFlags& flags) {
    PageSpec page;
    // Read once, so that the row and the end-page test below use the same state even if a thread
    // changes it meanwhile.
    const int state = shared.state.load();
    const PageRow* row = FindPage(state);
    // A state without a row gives the default page, with no lines or buttons added.
    if (row == nullptr) return page;

    page.languageList = row->languageList;
    page.progressBar = row->progressBar;
    {
        // Held for all the text of the page, so a thread that takes the same lock cannot change it
        // halfway.
        std::lock_guard<std::mutex> lock(shared.stringsLock);
        // The first message line alone decides: text in the second line with an empty first is not
        // shown.
        const bool showMessages = !row->messages.empty() && !shared.msgLine[0].empty();
        if (!showMessages) {
            // The buffers are filled before the slots are read, because B(0) and B(1) take their
            // text from them. With messages on show they are not needed and keep their old
            // content.
            for (const BufferRecipe& recipe : row->buffers) {
                std::string joined;
                for (const TextRef& part : recipe.parts) {
                    // A blank goes before each part but the first. An empty part still gets its
                    // blank, so "A", "" and "B" join with two blanks.
                    if (&part != &recipe.parts.front()) joined += ' ';
                    joined += Resolve(shared, part);
                }
                shared.lineBuffer[static_cast<std::size_t>(recipe.index)] = std::move(joined);
            }
        }
        const std::vector<Slot>* slots = &row->own;
        if (showMessages) {
            // Messages come before the full-erase lines, and those before the empty end page; the
            // page's own lines remain when none of these applies.
            slots = &row->messages;
        } else if (shared.fullEraseWarning.load() && !row->ownFullErase.empty()) {
            slots = &row->ownFullErase;
        } else if (state == kStateEnd && shared.phoneHasNewer.load()) {
            // The end page's own lines tell a success. The engine's "phone has newer" finding moves
            // here before the thread writes its lines: until then the page stays without text.
            static const std::vector<Slot> kNoLines;
            slots = &kNoLines;
        }
        for (const Slot& slot : *slots) {
            // The last value marks the port line, the one drawn as a left-to-right paragraph.
            page.lines.push_back({slot.x, slot.y, Resolve(shared, slot.text), slot.text.source == Source::Port});
        }
        for (const auto& [id, label] : row->buttons) {
            // Single and Left both read leftPressed, as OnLButtonDown sets it for either.
            const bool pressed = id == ButtonId::Right ? flags.rightPressed : flags.leftPressed;
            page.buttons.push_back({id, shared.langText.Get(label), pressed});
        }
        if (row->blinks && shared.waitTextShown.load()) page.waitText = PageText{220, 400, shared.langText.Get(17)};
    }

    switch (row->focus) {
        case FocusRule::None: break;
        case FocusRule::SingleWhenFlagClear:
            // With the flag set the language list has the focus, so no button gets the frame.
            if (!flags.focusFlag) page.focusFrame = ButtonId::Single;
            break;
        case FocusRule::LeftOrRight: page.focusFrame = flags.focusFlag ? ButtonId::Left : ButtonId::Right; break;
    }
    if (row->percentage) {
        // The text below uses this same value, so the bar and the percentage agree even if
        // progress changes meanwhile.
        page.progressBarPosition = ProgressPercent(shared.progress.load());
        page.percentage = PageText{407, 395, std::to_string(page.progressBarPosition) + "%"};
    }
    return page;
}

// Builds the two status texts, or nothing while statusInfoShown is clear, which callers must tell
// apart from empty texts.
std::optional<StatusTexts> StatusPaneTexts(const UiShared& shared) {
    if (!shared.statusInfoShown.load()) return std::nullopt;
    // One lock covers both texts, so a model and its version are read together. A model "R40" with
    // version "1.2" gives " New: R40 1.2".
    std::lock_guard<std::mutex> lock(shared.stringsLock);
    return StatusTexts{" New: " + shared.packageModel + " " + shared.packageVersion,
                       " Phone: " + shared.phoneModel + " " + shared.phoneVersion};
}

}  // namespace enduser
