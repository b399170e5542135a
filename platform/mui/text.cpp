// Text.mui. A label shows its text as plain text (never as markup: it may
// be an archive's entry name); with an input mode the text is a push
// button whose presses reach the program through MUIA_Pressed.
//
// Setting the text paints it at once, but at most once per display frame:
// a text set faster than that is painted when the frame is due, by the
// next set or by a timer, so that a long run of updates does not spend its
// time painting. Long work of the program's paints what is due before it
// goes on (PaintDeferredTexts), and its progress fills a gauge behind the
// text set last.
#include "mui/detail/text.h"

#include <algorithm>
#include <vector>

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include "mui/detail/area.h"
#include "mui/detail/attributes.h"
#include "mui/detail/classes.h"
#include "mui/detail/input.h"
#include "mui/detail/runtime.h"

namespace mui {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFrame = std::chrono::milliseconds(16);

// Room a display field asks for at first: a status text with a count and a
// reason reads whole in a window of its default size.
constexpr int kFieldChars = 64;

// A label with a gauge that may fill the part of it behind the text.
class GaugeLabel : public QLabel {
public:
    // A display field asks for room for kFieldChars characters, whatever its
    // text, and may shrink with its window: a long text is cut at its edge
    // rather than widening the window.
    void MakeField()
    {
        field_ = true;
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setContentsMargins(3, 1, 3, 1);
        updateGeometry();
    }
    QSize sizeHint() const override
    {
        if (!field_)
            return QLabel::sizeHint();
        return {fontMetrics().averageCharWidth() * kFieldChars + Rim(), QLabel::sizeHint().height()};
    }
    QSize minimumSizeHint() const override
    {
        if (!field_)
            return QLabel::minimumSizeHint();
        return {Rim(), QLabel::minimumSizeHint().height()};
    }
    // The part filled, 0 to 1; below 0 for no gauge.
    void SetGauge(double fraction)
    {
        if (fraction == gauge_)
            return;
        gauge_ = fraction;
        update();
    }
    double Gauge() const { return gauge_; }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        if (gauge_ >= 0) {
            const int fw = frameWidth();
            QRect inside = rect().adjusted(fw, fw, -fw, -fw);
            inside.setWidth(static_cast<int>(inside.width() * std::min(gauge_, 1.0)));
            QColor fill = palette().color(QPalette::Highlight);
            fill.setAlpha(100);  // light enough for the text on it to stay readable
            QPainter(this).fillRect(inside, fill);
        }
        QLabel::paintEvent(event);
    }

private:
    // What the frame and the margins take of the width.
    int Rim() const
    {
        const QMargins margins = contentsMargins();
        return 2 * frameWidth() + margins.left() + margins.right();
    }

    double gauge_ = -1;
    bool field_ = false;
};

// Texts whose paint waits for the next frame.
std::vector<TextState*>& Deferred()
{
    static std::vector<TextState*> deferred;
    return deferred;
}

TextState* g_setLast = nullptr;    // the text whose contents were set last
TextState* g_progressOf = nullptr; // the text the work's progress goes behind

void Undefer(TextState& s)
{
    std::erase(Deferred(), &s);
}

// Only the text the work's progress goes behind shows a gauge.
void ClearGauge(TextState& s)
{
    if (g_progressOf != &s)
        return;
    g_progressOf = nullptr;
    if (auto* gauge = dynamic_cast<GaugeLabel*>(s.label))
        gauge->SetGauge(-1);
}

struct Shown {
    QString text;
    Qt::Alignment alignment;
};

// The toolkit's text codes: ESC c/l/r align; other codes (styles, pens)
// are dropped from the text shown.
Shown Parse(const std::string& preParse, const std::string& contents)
{
    std::string all = preParse + contents;
    std::string plain;
    Qt::Alignment alignment = Qt::AlignLeft;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] != '\033') {
            plain.push_back(all[i]);
            continue;
        }
        if (i + 1 >= all.size())
            break;
        switch (all[++i]) {
        case 'c': alignment = Qt::AlignHCenter; break;
        case 'r': alignment = Qt::AlignRight; break;
        case 'l': alignment = Qt::AlignLeft; break;
        default: break;
        }
    }
    return {FromBytes(plain), alignment | Qt::AlignVCenter};
}

void Flush(TextState& s, bool paint)
{
    if (s.redraw)
        s.redraw->stop();
    Undefer(s);
    Shown shown = Parse(s.preParse, s.contents.str());
    if (s.button) {
        QString escaped = shown.text;
        escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
        s.button->setText(escaped);
    } else if (s.label) {
        s.label->setAlignment(shown.alignment);
        s.label->setText(shown.text);
    }
    QWidget* w = s.button ? static_cast<QWidget*>(s.button) : s.label;
    if (paint && w && w->isVisible()) {
        w->repaint();
        s.lastPaint = Clock::now();
    }
}

void Show(TextState& s)
{
    QWidget* w = s.button ? static_cast<QWidget*>(s.button) : s.label;
    if (!w || !w->isVisible()) {
        Flush(s, false);
        return;
    }
    auto since = Clock::now() - s.lastPaint;
    if (since >= kFrame) {
        Flush(s, true);
        return;
    }
    if (!s.redraw->isActive()) {
        s.redraw->start(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kFrame - since).count()) + 1);
        Deferred().push_back(&s);
    }
}

void SetContents(Object*, TextState& s, IPTR v)
{
    auto* text = reinterpret_cast<const char*>(v);
    s.contents.Set(text ? text : "");
    // Progress shown behind a text belongs to the work it announced.
    ClearGauge(s);
    g_setLast = &s;
    Show(s);
}

void SetPreParse(Object*, TextState& s, IPTR v)
{
    auto* text = reinterpret_cast<const char*>(v);
    s.preParse = text ? text : "";
    Show(s);
}

const Attribute<TextState> kAttributes[] = {
    {MUIA_Text_Contents, kISG, SetContents,
     [](Object*, TextState& s) -> IPTR { return reinterpret_cast<IPTR>(s.contents.c_str()); }},
    {MUIA_Text_PreParse, kISG, SetPreParse,
     [](Object*, TextState& s) -> IPTR { return reinterpret_cast<IPTR>(s.preParse.c_str()); }},
};

QPushButton* MakeButton(Object* obj, IPTR inputMode)
{
    auto* button = new QPushButton;
    // Enter and Space press a focused button, as a click does.
    button->setAutoDefault(true);
    if (inputMode == MUIV_InputMode_Toggle) {
        button->setCheckable(true);
        QObject::connect(button, &QPushButton::toggled, [obj](bool on) { input::PostSet(obj, MUIA_Selected, on); });
    }
    QObject::connect(button, &QPushButton::pressed, [obj] { input::PostSet(obj, MUIA_Pressed, TRUE); });
    QObject::connect(button, &QPushButton::released, [obj] { input::PostRelease(obj); });
    QObject::connect(button, &QPushButton::clicked, [obj] { input::ConfirmClick(obj); });
    return button;
}

QLabel* MakeLabel(bool framed, bool isLabel)
{
    auto* label = new GaugeLabel;
    label->setTextFormat(Qt::PlainText);
    if (framed) {
        label->MakeField();
    } else {
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    if (isLabel)
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    auto* obj = reinterpret_cast<Object*>(DoSuperMethodA(cl, trueClass, reinterpret_cast<Msg>(msg)));
    if (!obj)
        return 0;
    auto* state = new TextState;
    Slot<TextState>(cl, obj) = state;
    AreaState* area = AreaOf(obj);
    QWidget* widget;
    if (area->inputMode != MUIV_InputMode_None) {
        state->button = MakeButton(obj, area->inputMode);
        widget = state->button;
    } else {
        bool framed = area->frameSet && area->frame != MUIV_Frame_None;
        state->label = MakeLabel(framed, GetTagData(MUIA_Toolkit_Label, FALSE, msg->ops_AttrList) != 0);
        widget = state->label;
    }
    state->redraw = new QTimer(widget);
    state->redraw->setSingleShot(true);
    QObject::connect(state->redraw, &QTimer::timeout, [state] { Flush(*state, true); });
    AttachWidget(obj, widget);
    ApplyAttributes<TextState>(kAttributes, obj, *state, msg->ops_AttrList, kInit);
    Flush(*state, false);
    if (state->label) {
        // Keep one line's height while the text is empty.
        QFontMetrics fm(state->label->font());
        state->label->setMinimumHeight(fm.height() + 2 * state->label->frameWidth() + 2);
    }
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    if (TextState* state = Slot<TextState>(cl, obj)) {
        if (state->redraw)
            state->redraw->stop();
        Undefer(*state);
        if (g_setLast == state)
            g_setLast = nullptr;
        if (g_progressOf == state)
            g_progressOf = nullptr;
        delete state->redraw;
        delete state;
        Slot<TextState>(cl, obj) = nullptr;
    }
    return DoSuperMethodA(cl, obj, msg);
}

}  // namespace

void PaintDeferredTexts()
{
    // Flush takes each out of the list.
    while (!Deferred().empty())
        Flush(*Deferred().back(), true);
}

void BeginTextProgress()
{
    EndTextProgress();
    g_progressOf = g_setLast;
}

void ShowTextProgress(std::uint64_t done, std::uint64_t total)
{
    auto* gauge = g_progressOf ? dynamic_cast<GaugeLabel*>(g_progressOf->label) : nullptr;
    if (gauge && total > 0)
        gauge->SetGauge(static_cast<double>(std::min(done, total)) / static_cast<double>(total));
}

void EndTextProgress()
{
    if (g_progressOf)
        ClearGauge(*g_progressOf);
}

double TextGauge(Object* obj)
{
    TextState* s = TextOf(obj);
    auto* gauge = s ? dynamic_cast<GaugeLabel*>(s->label) : nullptr;
    return gauge ? gauge->Gauge() : -1;
}

TextState* TextOf(Object* obj)
{
    return StateOf<TextState>(ClassKind::Text, obj);
}

IPTR TextDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_SET: return SetFromTable<TextState>(kAttributes, cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_GET: return GetFromTable<TextState>(kAttributes, cl, obj, reinterpret_cast<opGet*>(msg));
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui
