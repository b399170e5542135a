// List.mui over a QAbstractListModel whose rows are the list's own copies
// in one vector; the view (with uniform row heights) lays out only what it
// shows, so a hundred thousand rows cost a copy each. Appended rows reach
// the view in one insertion on the next turn of the event loop, or when
// MUIA_List_Quiet is cleared if it was set. The selection is read from the view and reported in ascending row order.
#include "mui/detail/list.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <QAbstractListModel>
#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QTreeView>

#include "mui/detail/application.h"
#include "mui/detail/area.h"
#include "mui/detail/attributes.h"
#include "mui/detail/classes.h"
#include "mui/detail/input.h"
#include "mui/detail/runtime.h"

namespace mui {

// Stores a list's rows, shows them in a tree view and answers the list methods that ListDispatcher
// hands out. ListState ties together the model, the view and a cached selection. The model's rows
// may run ahead of what the view knows: Append only stores, and Flush reports the rest, so code
// that needs view indexes flushes first. Signals from the view and model mark the cached selection
// stale, and NextSelected rebuilds it when asked. The Programmatic guard keeps the program's own
// changes from being posted as user input.
class ListModel : public QAbstractListModel {
public:
    struct Row {
        char* text;
        // True when text came from new[] and is the model's to free. Otherwise the pointer is the
        // program's and must stay valid as long as the row.
        bool owned;
    };

    explicit ListModel(QObject* parent) : QAbstractListModel(parent) {}
    ~ListModel() override { FreeRows(); }
    ListModel(const ListModel&) = delete;
    ListModel& operator=(const ListModel&) = delete;

    // Counts only the rows announced to the view, since Qt expects the count to change between
    // beginInsertRows and endInsertRows and nowhere else.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : committed_; }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= committed_)
            return {};
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
            return FromBytes(rows_[static_cast<std::size_t>(index.row())].text);
        return {};
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole)
            return title_;
        return {};
    }

    void SetTitle(const QString& title)
    {
        title_ = title;
        emit headerDataChanged(Qt::Horizontal, 0, 0);
    }

    // Size and At cover rows still waiting for a Flush, so the program sees an appended row at
    // once, before the view does.
    std::size_t Size() const { return rows_.size(); }
    const char* At(std::size_t i) const { return i < rows_.size() ? rows_[i].text : nullptr; }
    const char* Longest() const { return longest_; }

    // Appends a row. The view is told of new rows in one insertion: on the
    // next turn of the event loop, or when the list stops being quiet, or
    // before any change that needs it to know every row (Flush). Telling it
    // row by row costs more than the copy when an archive lists many rows.
    void Append(Row row, bool quiet)
    {
        Track(row.text);
        rows_.push_back(row);
        // One queued call serves every row appended before it runs: three appends to an empty list
        // queue one Flush, which reports rows 0 to 2. The model is the call's context object, so
        // Qt drops the call if the model is deleted first.
        if (!quiet && !flushQueued_) {
            flushQueued_ = true;
            QMetaObject::invokeMethod(this, [this] { Flush(); }, Qt::QueuedConnection);
        }
    }

    void Insert(std::size_t pos, Row row)
    {
        // Flushing first makes committed_ equal to the number of rows. Otherwise the single
        // insertion announced below would not match the rows the view knows, and the increment of
        // committed_ would leave it wrong.
        Flush();
        pos = std::min(pos, rows_.size());
        beginInsertRows({}, static_cast<int>(pos), static_cast<int>(pos));
        Track(row.text);
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(pos), row);
        ++committed_;
        endInsertRows();
    }

    // A Flush may still be queued when this runs. It then finds nothing to report, or reports just
    // the rows appended since, so flushQueued_ can stay as it is.
    void Clear()
    {
        beginResetModel();
        FreeRows();
        rows_.clear();
        committed_ = 0;
        // Points into a row's text that was just freed, so it has to go with the rows.
        longest_ = nullptr;
        longestLength_ = 0;
        endResetModel();
    }

    void Flush()
    {
        flushQueued_ = false;
        const auto size = static_cast<int>(rows_.size());
        if (committed_ == size)
            return;
        // Both ends are inclusive: with 3 rows known and 8 stored, rows 3 to 7 are announced.
        beginInsertRows({}, committed_, size - 1);
        committed_ = size;
        endInsertRows();
    }

private:
    // Remembers the row with the most bytes, so the size hint need not measure each row. The
    // pointer is borrowed from the row. Among equal lengths the first stays, and a null text
    // counts as 0.
    void Track(const char* text)
    {
        std::size_t length = text ? std::strlen(text) : 0;
        if (length > longestLength_) {
            longestLength_ = length;
            longest_ = text;
        }
    }

    void FreeRows()
    {
        for (Row& row : rows_)
            if (row.owned)
                delete[] row.text;
    }

    std::vector<Row> rows_;
    // Never above rows_.size(). The rows from here on are stored but not yet announced.
    int committed_ = 0;  // rows the view has been told of
    bool flushQueued_ = false;  // a Flush waits on the event loop
    QString title_;
    const char* longest_ = nullptr;
    std::size_t longestLength_ = 0;
};

namespace {

class ListView : public QTreeView {
public:
    explicit ListView(ListState* state) : state_(state) {}

    QSize sizeHint() const override
    {
        // Room for a screenful of entry names before the user sizes it.
        QSize hint = QTreeView::sizeHint();
        const QFontMetrics metrics(font());
        // With characters 8 wide and a font 16 high this asks for at least 384 by 320.
        hint = hint.expandedTo(QSize(48 * metrics.averageCharWidth(), 16 * (metrics.height() + 4)));
        // The flag is tested first, so once Dispose has cleared it the model is not touched.
        if (!state_->adjustWidth || !state_->model->Longest())
            return hint;
        // Wide enough for the widest row, within reason for the screen.
        int text = QFontMetrics(font()).horizontalAdvance(FromBytes(state_->model->Longest()));
        int width = text + 2 * frameWidth() + verticalScrollBar()->sizeHint().width() + 16;
        int cap = 1200;
        if (QScreen* screen = QApplication::primaryScreen())
            cap = screen->availableGeometry().width() * 2 / 3;
        // The cap limits only the row width, never the base hint. On a screen 1920 wide the cap is
        // 1280, so a row needing 2000 gets 1280.
        hint.setWidth(std::max(hint.width(), std::min(width, cap)));
        return hint;
    }

private:
    ListState* state_;
};

// These structs lay a type over the message the caller built: MethodID first, then the arguments
// in calling order. The dispatcher casts to them, so neither the order nor the width of a field
// can change alone.
struct MUIP_List_InsertSingle {
    IPTR MethodID;
    IPTR entry;
    IPTR pos;
};
struct MUIP_List_GetEntry {
    IPTR MethodID;
    IPTR pos;
    IPTR* entry;
};
struct MUIP_List_NextSelected {
    IPTR MethodID;
    LONG* pos;
};
struct MUIP_List_Select {
    IPTR MethodID;
    IPTR pos;
    IPTR type;
    LONG* state;
};

// Marks a stretch in which current-row changes come from the program. It counts rather than sets a
// flag, so when guards nest the inner one's end does not reopen posting for the outer one.
class Programmatic {
public:
    explicit Programmatic(ListState& s) : s_(s) { ++s_.programmatic; }
    ~Programmatic() { --s_.programmatic; }
    Programmatic(const Programmatic&) = delete;
    Programmatic& operator=(const Programmatic&) = delete;

private:
    ListState& s_;
};

LONG ActiveRow(const ListState& s)
{
    QModelIndex current = s.view->selectionModel()->currentIndex();
    return current.isValid() ? current.row() : MUIV_List_Active_Off;
}

void SetActive(Object*, ListState& s, IPTR v)
{
    Programmatic guard(s);
    // Rows appended a moment ago have no view index yet, and the range test below would turn them
    // away.
    s.model->Flush();
    // Narrowed to a signed type so that a value such as -1, passed as an unsigned IPTR, tests as
    // negative and clears the current row.
    auto row = static_cast<LONG>(v);
    QItemSelectionModel* selection = s.view->selectionModel();
    if (row < 0 || row >= s.model->rowCount({})) {
        selection->clearCurrentIndex();
        return;
    }
    QModelIndex index = s.model->index(row, 0);
    // With multiple selection only the cursor moves and the selected rows stay as they are. With
    // single selection the active row is also the one selected row.
    selection->setCurrentIndex(index, s.multiSelect ? QItemSelectionModel::NoUpdate
                                                    : QItemSelectionModel::ClearAndSelect);
    s.view->scrollTo(index);
}

void SetTitle(Object*, ListState& s, IPTR v)
{
    // The raw value is kept for OM_GET, which must return TRUE or the caller's pointer just as it
    // was given.
    s.title = v;
    // TRUE asks for a title row without a text of its own.
    s.titleText = (v && v != TRUE) ? reinterpret_cast<const char*>(v) : "";
    s.model->SetTitle(FromBytes(s.titleText));
    s.view->setHeaderHidden(v == 0);
}

// While quiet is set, Append queues no Flush, so clearing it has to report the backlog. A Flush
// queued before the list went quiet still runs.
void SetQuiet(Object*, ListState& s, IPTR v)
{
    s.quiet = v != 0;
    if (!s.quiet)
        s.model->Flush();
}

// One table serves creation, OM_SET and OM_GET. The list view consults it too, through
// IsListAttribute, so an attribute added here is also forwarded from there.
const Attribute<ListState> kAttributes[] = {
    {MUIA_List_Title, kISG, SetTitle, [](Object*, ListState& s) -> IPTR { return s.title; }},
    {MUIA_List_ConstructHook, kIG,
     [](Object*, ListState& s, IPTR v) {
         s.constructHook = v;
         // Only the string hook makes MakeRow copy an entry. With any other value the row keeps
         // the caller's pointer.
         s.copies = v == MUIV_List_ConstructHook_String;
     },
     [](Object*, ListState& s) -> IPTR { return s.constructHook; }},
    {MUIA_List_DestructHook, kIG, [](Object*, ListState& s, IPTR v) { s.destructHook = v; },
     [](Object*, ListState& s) -> IPTR { return s.destructHook; }},
    {MUIA_List_Active, kISG, SetActive,
     [](Object*, ListState& s) -> IPTR { return static_cast<IPTR>(static_cast<SIPTR>(ActiveRow(s))); }},
    {MUIA_List_AdjustWidth, kIG,
     [](Object*, ListState& s, IPTR v) {
         s.adjustWidth = v != 0;
         s.view->updateGeometry();
     },
     [](Object*, ListState& s) -> IPTR { return s.adjustWidth; }},
    {MUIA_List_Entries, kGet, nullptr, [](Object*, ListState& s) -> IPTR { return s.model->Size(); }},
    {MUIA_List_Quiet, kSG, SetQuiet, [](Object*, ListState& s) -> IPTR { return s.quiet; }},
};

// Valid only between New and Dispose, since the slot is dereferenced without a test.
ListState& State(IClass* cl, Object* obj)
{
    return *Slot<ListState>(cl, obj);
}

// Flattens the selection ranges into row numbers. Qt gives the ranges in no promised order, so 7-8
// and 2-3 must be sorted into 2, 3, 7, 8 for the binary search in NextSelected.
void Rebuild(ListState& s)
{
    s.selected.clear();
    const QItemSelection selection = s.view->selectionModel()->selection();
    for (const QItemSelectionRange& range : selection)
        for (int row = range.top(); row <= range.bottom(); ++row)
            s.selected.push_back(row);
    std::sort(s.selected.begin(), s.selected.end());
    s.selected.erase(std::unique(s.selected.begin(), s.selected.end()), s.selected.end());
    s.selectedStale = false;
}

void MakeView(Object* obj, ListState& s)
{
    auto* view = new ListView(&s);
    s.view = view;
    // The view is the model's parent, so deleting the view deletes the model and its rows.
    s.model = new ListModel(view);
    view->setModel(s.model);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    view->setUniformRowHeights(true);
    view->setAllColumnsShowFocus(true);
    view->setHeaderHidden(true);
    view->setTextElideMode(Qt::ElideMiddle);
    view->header()->setStretchLastSection(true);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setFocusPolicy(Qt::StrongFocus);

    ListState* state = &s;
    // Inserting rows shifts the selected ones, and a reset drops them, without selectionChanged
    // being emitted, so the model's own signals are needed as well. The selection model exists
    // only once setModel has run.
    auto stale = [state] { state->selectedStale = true; };
    QObject::connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, stale);
    QObject::connect(s.model, &QAbstractItemModel::rowsInserted, stale);
    QObject::connect(s.model, &QAbstractItemModel::modelReset, stale);
    QObject::connect(view->selectionModel(), &QItemSelectionModel::currentChanged,
                     [obj, state](const QModelIndex& current) {
                         // A move by the user is queued as a set of MUIA_List_Active. When that
                         // set is applied, SetActive holds the guard, so it does not post itself
                         // again.
                         if (state->programmatic == 0)
                             input::PostSet(obj, MUIA_List_Active,
                                            static_cast<IPTR>(static_cast<SIPTR>(
                                                current.isValid() ? current.row() : MUIV_List_Active_Off)));
                     });
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    auto* obj = reinterpret_cast<Object*>(DoSuperMethodA(cl, trueClass, reinterpret_cast<Msg>(msg)));
    if (!obj)
        return 0;
    auto* state = new ListState;
    Slot<ListState>(cl, obj) = state;
    // The view and model must exist before the attributes are applied, because the setters use
    // both.
    MakeView(obj, *state);
    AttachWidget(obj, state->view);
    ApplyAttributes<ListState>(kAttributes, obj, *state, msg->ops_AttrList, kInit);
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    if (ListState* state = Slot<ListState>(cl, obj)) {
        // The rows go with the model, which the view takes with it; the
        // view's size hint must no longer reach this record.
        if (state->model)
            state->model->Clear();
        state->adjustWidth = false;
        delete state->view;
        delete state;
        Slot<ListState>(cl, obj) = nullptr;
    }
    return DoSuperMethodA(cl, obj, msg);
}

IPTR Clear(IClass* cl, Object* obj)
{
    ListState& s = State(cl, obj);
    Programmatic guard(s);
    s.model->Clear();
    return 0;
}

// Builds the row for an entry. A copy includes the terminating zero, so "ab" takes 3 bytes, and it
// belongs to the model once the row is added.
ListModel::Row MakeRow(const ListState& s, IPTR entry)
{
    auto* text = reinterpret_cast<const char*>(entry);
    if (!s.copies || !text)
        return {const_cast<char*>(text), false};
    std::size_t length = std::strlen(text);
    auto* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return {copy, true};
}

// Binary search for the place after the last row that is not greater, so equal texts keep their
// order of insertion. With a, c, c, e and a new c the middle falls on row 2, then on row 3, and
// the answer is 3. The rows must already be in strcmp order. A null text sorts as empty.
std::size_t SortedPosition(const ListModel& model, const char* text)
{
    std::size_t lo = 0;
    std::size_t hi = model.Size();
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        const char* at = model.At(mid);
        if (std::strcmp(at ? at : "", text ? text : "") <= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

IPTR InsertSingle(IClass* cl, Object* obj, MUIP_List_InsertSingle* msg)
{
    ListState& s = State(cl, obj);
    // A null entry adds nothing and answers -1, so it cannot be confused with a position.
    if (!msg->entry)
        return static_cast<IPTR>(-1);
    Programmatic guard(s);
    ListModel::Row row = MakeRow(s, msg->entry);
    auto pos = static_cast<LONG>(msg->pos);
    std::size_t at;
    switch (pos) {
    case MUIV_List_Insert_Bottom:
        // Taken before the append, so it is the new row's own index: 5 in a list of five. This
        // path skips Insert and its immediate report to the view.
        at = s.model->Size();
        s.model->Append(row, s.quiet);
        return at;
    case MUIV_List_Insert_Sorted:
        s.model->Flush();
        at = SortedPosition(*s.model, row.text);
        break;
    case MUIV_List_Insert_Active: {
        LONG active = ActiveRow(s);
        // Without an active row the new one goes to the top.
        at = active < 0 ? 0 : static_cast<std::size_t>(active);
        break;
    }
    // Any other negative position means the end.
    default: at = pos < 0 ? s.model->Size() : static_cast<std::size_t>(pos); break;
    }
    // Clamped here as well as in Insert, so the position returned is where the row really went.
    at = std::min(at, s.model->Size());
    s.model->Insert(at, row);
    return at;
}

// Answers both through the message and as the result, with null for a position outside the list.
// The pointer is the row's stored text, not a copy, so an owned text is gone after a clear or
// dispose.
IPTR GetEntry(IClass* cl, Object* obj, MUIP_List_GetEntry* msg)
{
    ListState& s = State(cl, obj);
    auto pos = static_cast<LONG>(msg->pos);
    if (pos == MUIV_List_GetEntry_Active)
        pos = ActiveRow(s);
    const char* entry = pos >= 0 ? s.model->At(static_cast<std::size_t>(pos)) : nullptr;
    if (msg->entry)
        *msg->entry = reinterpret_cast<IPTR>(entry);
    return reinterpret_cast<IPTR>(entry);
}

IPTR NextSelected(IClass* cl, Object* obj, MUIP_List_NextSelected* msg)
{
    if (!msg->pos)
        return 0;
    ListState& s = State(cl, obj);
    if (s.selectedStale)
        Rebuild(s);
    // Start and End share the value -1, so every cursor from -1 up works.
    auto next = std::upper_bound(s.selected.begin(), s.selected.end(), *msg->pos);
    *msg->pos = next == s.selected.end() ? MUIV_List_NextSelected_End : *next;
    return 0;
}

// Asks about or changes the rows first to last, both included. Both must be valid rows, which
// Select checks beforehand. Only an Ask writes the answer.
void SelectRange(ListState& s, int first, int last, IPTR type, LONG* answer)
{
    QItemSelectionModel* selection = s.view->selectionModel();
    if (type == static_cast<IPTR>(MUIV_List_Select_Ask)) {
        LONG count = 0;
        for (int row = first; row <= last; ++row)
            count += selection->isRowSelected(row, {}) ? 1 : 0;
        if (answer)
            *answer = first == last ? (count ? MUIV_List_Select_On : MUIV_List_Select_Off) : count;
        return;
    }
    QItemSelection range(s.model->index(first, 0), s.model->index(last, 0));
    QItemSelectionModel::SelectionFlags flags = QItemSelectionModel::Rows;
    switch (static_cast<LONG>(type)) {
    case MUIV_List_Select_Off: flags |= QItemSelectionModel::Deselect; break;
    case MUIV_List_Select_On: flags |= QItemSelectionModel::Select; break;
    default: flags |= QItemSelectionModel::Toggle; break;
    }
    selection->select(range, flags);
}

IPTR Select(IClass* cl, Object* obj, MUIP_List_Select* msg)
{
    ListState& s = State(cl, obj);
    Programmatic guard(s);
    // Makes "all" include rows appended but not yet announced.
    s.model->Flush();
    const int rows = s.model->rowCount({});
    auto pos = static_cast<LONG>(msg->pos);
    if (pos == MUIV_List_Select_Active)
        pos = ActiveRow(s);
    // "All" is exempt from the range test because it is a marker and not a row number. An empty
    // list answers Off, so no index is ever built for a missing row.
    if (rows == 0 || (pos != MUIV_List_Select_All && (pos < 0 || pos >= rows))) {
        if (msg->state)
            *msg->state = MUIV_List_Select_Off;
        return 0;
    }
    if (pos == MUIV_List_Select_All)
        SelectRange(s, 0, rows - 1, msg->type, msg->state);
    else
        SelectRange(s, pos, pos, msg->type, msg->state);
    return 0;
}

void ApplyFontSize(Object* obj, ListState& s)
{
    int points = ListFontSize(_app(obj));
    // Starts from the application's font rather than the view's present one, so when the size goes
    // back to 0 the default returns.
    QFont font = QApplication::font(s.view);
    if (points > 0)
        font.setPointSize(points);
    s.view->setFont(font);
    s.view->updateGeometry();
}

IPTR Setup(IClass* cl, Object* obj, Msg msg)
{
    if (!DoSuperMethodA(cl, obj, msg))
        return FALSE;
    ApplyFontSize(obj, State(cl, obj));
    return TRUE;
}

IPTR SettingsChanged(IClass* cl, Object* obj, Msg msg)
{
    ApplyFontSize(obj, State(cl, obj));
    return DoSuperMethodA(cl, obj, msg);
}

}  // namespace

ListState* ListOf(Object* obj)
{
    return StateOf<ListState>(ClassKind::List, obj);
}

// Applies the tags as if the list were being created, so attributes accepted only at creation can
// still arrive through a list view.
void InitListAttributes(Object* list, TagItem* tags)
{
    if (ListState* s = ListOf(list))
        ApplyAttributes<ListState>(kAttributes, list, *s, tags, kInit);
}

bool IsListAttribute(ULONG id)
{
    return FindAttribute<ListState>(kAttributes, id) != nullptr;
}

// Names the methods a list view hands on. It must keep step with ListDispatcher: a list method
// missing here would not get past the view.
bool IsListMethod(ULONG id)
{
    switch (id) {
    case MUIM_List_Clear:
    case MUIM_List_InsertSingle:
    case MUIM_List_GetEntry:
    case MUIM_List_NextSelected:
    case MUIM_List_Select: return true;
    default: return false;
    }
}

void SetListSelection(Object* list, bool multiSelect, bool input)
{
    ListState* s = ListOf(list);
    if (!s)
        return;
    // Kept in the record because SetActive chooses by it whether moving the cursor also selects.
    s->multiSelect = multiSelect;
    s->input = input;
    QAbstractItemView::SelectionMode mode = QAbstractItemView::NoSelection;
    // Without input the user can select nothing, whatever multiSelect says. The mode binds the
    // view's own handling of mouse and keys, while Select works on the selection model directly.
    if (input)
        mode = multiSelect ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection;
    s->view->setSelectionMode(mode);
}

QTreeView* ListViewOf(Object* list)
{
    ListState* s = ListOf(list);
    return s ? s->view : nullptr;
}

IPTR ListDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_SET: return SetFromTable<ListState>(kAttributes, cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_GET: return GetFromTable<ListState>(kAttributes, cl, obj, reinterpret_cast<opGet*>(msg));
    case MUIM_List_Clear: return Clear(cl, obj);
    case MUIM_List_InsertSingle: return InsertSingle(cl, obj, reinterpret_cast<MUIP_List_InsertSingle*>(msg));
    case MUIM_List_GetEntry: return GetEntry(cl, obj, reinterpret_cast<MUIP_List_GetEntry*>(msg));
    case MUIM_List_NextSelected: return NextSelected(cl, obj, reinterpret_cast<MUIP_List_NextSelected*>(msg));
    case MUIM_List_Select: return Select(cl, obj, reinterpret_cast<MUIP_List_Select*>(msg));
    case MUIM_Setup: return Setup(cl, obj, msg);
    case MUIM_Toolkit_Settings: return SettingsChanged(cl, obj, msg);
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui
