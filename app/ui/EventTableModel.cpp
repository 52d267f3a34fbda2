/*
 * Builds each table cell on demand from the shown event list. A fixed column table pairs every
 * column identifier with a function that turns an event into a text, a tool tip and a red flag.
 * data() checks the index against the current shown list and calls the column's function. For kept
 * columns it stores the made cell under the event's address and column index, so repaints reuse
 * it; other columns are rebuilt on every call. reload() takes the row count and empties that
 * store, and all cell functions share the model's one summary buffer.
 */
#include "EventTableModel.h"

#include "EventSummary.h"
#include "ShownText.h"

namespace qm {

namespace {

QString number(std::int64_t n) { return QString::number(n); }

using Cell = EventTableModel::Cell;

Cell eventNumberCell(const EventItem& e, EventSummary&) { return {number(e.theEvent().global_seq_num), {}, false}; }

// Text is "true" or "false" from is_platform_binary, the tool tip is the signing id, and the cell
// is red for any non-platform binary. A missing signing id gives an empty tool tip, so data()
// shows none: a non-platform process without one shows "false", no tool tip, red.
Cell appleCell(const EventItem& e, EventSummary&) {
    const es::ESProcess& p = e.theProcess();
    return {p.is_platform_binary ? "true" : "false", shownText(p.signing_id.value_or(std::string())),
            !p.is_platform_binary};
}

Cell processPathCell(const EventItem& e, EventSummary&) {
    return {shownText(lastPathComponent(e)), shownText(e.theProcess().executable.path), false};
}

// The tool tip shows a name the column is too narrow for.
Cell eventNameCell(const EventItem& e, EventSummary&) {
    QString name = shownText(es::shortName(e.theEvent().event_type));
    return {name, name, false};
}

Cell annotationsCell(const EventItem& e, EventSummary&) {
    return {shownText(annotationBadges(e.annotations())), shownText(annotationNames(e.annotations())), false};
}

// Red whenever the code-signing flags lack CS_SIGNED, whatever other flags are set.
Cell pidCell(const EventItem& e, EventSummary&) {
    const es::ESProcess& p = e.theProcess();
    return {number(p.audit_token.pid), {}, !p.codesigning_flags.contains(es::CodeSigningFlags(es::CodeSigningFlags::CS_SIGNED))};
}

Cell parentPIDCell(const EventItem& e, EventSummary&) { return {number(e.theProcess().parent_audit_token.pid), {}, false}; }

Cell responsiblePIDCell(const EventItem& e, EventSummary&) {
    return {number(e.theProcess().responsible_audit_token.pid), {}, false};
}

// The shared buffer is overwritten by the next call, so only the texts built from it here outlive
// this call.
Cell otherDetailsCell(const EventItem& e, EventSummary& summary) {
    eventSummary(e, summary);
    return {shownText(summary.shortText), shownText(summary.fullText), false};
}

}  // namespace

const QColor EventTableModel::systemRed{255, 59, 48};

const std::vector<EventTableModel::Column>& EventTableModel::columns() {
    // A function-local static: built once on first use. Its positions are the column numbers
    // data() and headerData() index with.
    static const std::vector<Column> table{
        {"EventNumber", "#", 70, eventNumberCell},
        {"Apple", "Apple", 50, appleCell, true},
        {"ProcessPath", "Process", 140, processPathCell, true},
        {"EventName", "Event", 150, eventNameCell},
        {"Annotations", "Annotations", 90, annotationsCell},
        {"PID", "PID", 60, pidCell},
        {"ParentPID", "PPID", 60, parentPIDCell},
        {"ResponsiblePID", "RPID", 60, responsiblePIDCell},
        {"OtherDetails", "Details", 400, otherDetailsCell, true},
    };
    return table;
}

// Linear search over the static table. The returned address stays valid for the whole run.
const EventTableModel::Column* EventTableModel::column(QStringView identifier) {
    for (const Column& c : columns())
        if (c.identifier == identifier) return &c;
    return nullptr;
}

// The filters are held by reference and must outlive the model.
EventTableModel::EventTableModel(const EventFilters& filters, QObject* parent)
    : QAbstractTableModel(parent), filters_(filters) {}

const EventList& EventTableModel::shownEvents() const {
    return filters_.isFiltering() ? filters_.filteredEvents : filters_.allEvents;
}

void EventTableModel::reload() {
    beginResetModel();
    rows_ = int(shownEvents().size());
    // Dropping the stored cells also drops the event pointers they hold, so events removed from
    // the store are no longer kept alive here.
    kept_.clear();
    endResetModel();
}

int EventTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int EventTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columns().size());
}

QVariant EventTableModel::data(const QModelIndex& index, int role) const {
    // Roles without a cell value return before any cell is built.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::BackgroundRole) return {};
    const EventList& shown = shownEvents();
    // The row is checked against the shown list's size now, not against rows_. The list may have
    // changed since the last reload, and rows past its end get no data.
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= shown.size()) return {};
    if (index.column() < 0 || std::size_t(index.column()) >= columns().size()) return {};
    const Column& column = columns()[std::size_t(index.column())];
    const EventItemPtr& event = shown[std::size_t(index.row())];
    Cell made;
    const Cell* cell = &made;
    if (column.kept) {
        // The store is emptied whole at the limit rather than trimmed. With 4096 cells stored, the
        // next new cell clears it and leaves one.
        if (kept_.size() >= keptCells) kept_.clear();
        // Only the first request for an event and column builds the cell. The held pointer keeps
        // the address from being reused by another event while the key exists.
        auto [at, added] = kept_.try_emplace({event.get(), std::size_t(index.column())});
        if (added) at->second = {event, column.cell(*event, summary_)};
        cell = &at->second.second;
    } else {
        made = column.cell(*event, summary_);
    }
    switch (role) {
        case Qt::DisplayRole: return cell->text;
        // An empty tool tip becomes an invalid QVariant, so the view shows no tip at all.
        case Qt::ToolTipRole: return cell->toolTip.isEmpty() ? QVariant() : QVariant(cell->toolTip);
        default: return cell->red ? QVariant(systemRed) : QVariant();
    }
}

QVariant EventTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || std::size_t(section) >= columns().size()) return {};
    const Column& c = columns()[std::size_t(section)];
    if (role == Qt::DisplayRole) return c.title;
    // Lets callers find a column by its identifier whatever its title says.
    if (role == IdentifierRole) return c.identifier;
    return {};
}

}  // namespace qm
