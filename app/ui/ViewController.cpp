/*
 * Connects event sources to the events table and the programs list. Messages enter through receive
 * on any thread and wait in backgroundEvents_; trailingRefresh, on the main queue, either arms
 * trailingTimer_ for the rest of the refresh interval or flushes on a global queue, and each
 * flushed batch returns through fileBatch, which files it into filters on the main queue. Every
 * redraw goes reloadEvents, onMain, updateStatus. Deferred work holds the shared Lifeline rather
 * than this, so it does nothing once the destructor clears self. Row actions first align the
 * selection with the clicked row, then change filters and reload.
 */
#include "ViewController.h"

#include <algorithm>
#include <cstdio>
#include <shared_mutex>
#include <utility>

#include <QAction>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QListView>
#include <QMenu>
#include <QSplitter>
#include <QStringDecoder>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "AlertPresenter.h"
#include "DefaultSettings.h"
#include "Dispatch.h"
#include "ESLoggerFile.h"
#include "ESLoggerTail.h"
#include "EventAnnotator.h"
#include "EventArena.h"
#include "EventDetailsController.h"
#include "EventTableModel.h"
#include "EventViewDelegate.h"
#include "NetworkMonitor.h"
#include "ProgramListModel.h"
#include "ProgramViewItem.h"
#include "ShownText.h"
#include "SaveEvents.h"
#include "TextForms.h"

namespace qm {

// What deferred work and source callbacks hold instead of the controller: they run
// only while the controller exists, and the destructor waits for those in progress
// on other threads. self and delegate change on the main thread only, under the
// unique lock; other threads read them under the shared lock.
struct ViewController::Lifeline {
    // Shared by readers on other threads; only setDelegate and the destructor take it uniquely, so
    // clearing self waits until every with() body in progress has returned.
    std::shared_mutex mutex;
    // Null from the start of the destructor on; each deferred lambda tests it before it touches
    // the controller.
    ViewController* self = nullptr;
    EventViewDelegate* delegate = nullptr;

    // From a thread other than the main one.
    template <class F>
    void with(F&& f) {
        // The shared lock is held across f, so the controller cannot be destroyed while f runs; f
        // must not call setDelegate, which would need the unique lock on the same thread.
        std::shared_lock lock(mutex);
        if (self) std::forward<F>(f)(*self);
    }
    // Only a snapshot: the controller may go right after this returns true, so it decides whether
    // to start work such as an alert, not whether the controller can be used later.
    bool alive() {
        std::shared_lock lock(mutex);
        return self != nullptr;
    }
};

// The warp titles are also keys: timeWarp compares the sender's text with them to choose the span.
const QString ViewController::WARP_5s = QStringLiteral("Warp 5-seconds");
const QString ViewController::WARP_30s = QStringLiteral("Warp 30-seconds");
const QString ViewController::WARP_60s = QStringLiteral("Warp 60-seconds");
const QString ViewController::WARP_5m = QStringLiteral("Warp 5-minutes");
const QString ViewController::WARP_60m = QStringLiteral("Warp 60-minutes");
const QString ViewController::WARP_1d = QStringLiteral("Warp 1-day");
const QString ViewController::showJSONTitle = QStringLiteral("Show JSON");

namespace {

using dispatch::DispatchQueue;
using dispatch::QoS;

}  // namespace

const std::vector<QString>& ViewController::columnIdentifiers() {
    // Built on the first call from the model's column table and kept for the life of the program;
    // the function-local static makes that first build thread-safe.
    static const std::vector<QString> ids = [] {
        std::vector<QString> v;
        for (const auto& c : EventTableModel::columns()) v.push_back(c.identifier);
        return v;
    }();
    return ids;
}

// Passes no makeItem; the protected constructor lets tests supply one.
ViewController::ViewController(Settings& settings, QWidget* parent) : ViewController(settings, nullptr, parent) {}

// life_ is built before backgroundEvents_ and sources_ by declaration order, so their hooks can
// capture it; only now, deliver and event capture this directly.
ViewController::ViewController(Settings& settings, BackgroundEvents::MakeItem makeItem, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      life_(std::make_shared<Lifeline>()),
      backgroundEvents_({.refreshInterval = refreshInterval,
                         .now = [this] { return now(); },
                         .deliver = [this](EventBatch&& batch,
                                           BackgroundEvents::Stamp stamp) { fileBatch(std::move(batch), stamp); },
                         // Any thread, also within a source's callback, and after the controller has gone.
                         .failed = [life = life_](const std::string& what) {
                             // failed may run on any thread, so the work is posted to the main
                             // queue, where the destructor also runs and the check of self needs
                             // no lock.
                             DispatchQueue::main().async([life, what] {
                                 if (life->self) life->self->buildFailed(what);
                             });
                         },
                         .makeItem = std::move(makeItem),
                         .annotate = nullptr}),
      sources_({.event = [this](es::ESMessage&& message) { receive(std::move(message)); },
                .ended =
                    [life = life_](SourceControl::End end) {
                        // ended can come from a source's thread; with() keeps the controller from
                        // being destroyed until the body returns.
                        life->with([&](ViewController& vc) {
                            // A finished file load flushes what still waits and redraws once,
                            // because fileBatch skips the redraw of each batch while a file source
                            // is current.
                            if (end == SourceControl::End::loaded) {
                                vc.flushBackgroundEvents();
                                vc.reloadEvents();
                            } else {
                                vc.flushWaitingEvents();  // a stopped tail may have delivered the line it ended in
                            }
                            // The delegate hears of the end both for a finished load and for a
                            // stopped source.
                            if (EventViewDelegate* delegate = vc.delegate()) delegate->eventsDidLoad();
                        });
                    },
                .alert =
                    [](SourceControl::Notice notice, std::function<void()> closed) {
                        // Both texts pass through shownText, so a very long notice reaches the
                        // alert cut at the limit.
                        runAlertLater({notice.warning ? Alert::Style::warning : Alert::Style::informational,
                                       shownText(notice.messageText), shownText(notice.informativeText), {},
                                       false},
                                      std::move(closed));
                    }}) {
    // From here on, deferred work and callbacks reach this controller through life_.
    life_->self = this;
    trailingTimer_ = new QTimer(this);
    trailingTimer_->setSingleShot(true);
    // The timer is rearmed for exactly the remaining wait, so the precise type keeps the flush
    // from slipping past the refresh interval.
    trailingTimer_->setTimerType(Qt::PreciseTimer);
    connect(trailingTimer_, &QTimer::timeout, this, &ViewController::trailingRefresh);

    // Both models read the same filters, so a change to it shows in both after a reload.
    eventsModel_ = new EventTableModel(filters, this);
    programsModel_ = new ProgramListModel(filters, this);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    programsCollectionView_ = new QListView(splitter);
    programsCollectionView_->setObjectName("programsCollectionView");
    programsCollectionView_->setModel(programsModel_);
    programsCollectionView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    programsCollectionView_->setUniformItemSizes(true);
    programsCollectionView_->setItemDelegate(new ProgramViewItem(programsCollectionView_));
    eventsTableView_ = new QTableView(splitter);
    eventsTableView_->setObjectName("eventsTableView");
    eventsTableView_->setModel(eventsModel_);
    eventsTableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    eventsTableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    eventsTableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    eventsTableView_->setWordWrap(false);
    eventsTableView_->setSortingEnabled(false);
    eventsTableView_->verticalHeader()->hide();
    eventsTableView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // A fixed row height of the font's height plus 6 pixels means the view never measures rows one
    // by one.
    eventsTableView_->verticalHeader()->setDefaultSectionSize(eventsTableView_->fontMetrics().height() + 6);
    eventsTableView_->horizontalHeader()->setSectionsClickable(true);
    eventsTableView_->horizontalHeader()->setStretchLastSection(true);
    // Empty at start: no sideways scroll bar until there are rows (see updateStatus).
    eventsTableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Widths come from the model's column table, in the same order as its columns.
    for (std::size_t i = 0; i < EventTableModel::columns().size(); ++i)
        eventsTableView_->setColumnWidth(int(i), EventTableModel::columns()[i].width);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({200, 900});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    buildRowMenu();
    eventsTableView_->setContextMenuPolicy(Qt::CustomContextMenu);
    // indexAt gives row -1 for a click below the last row; the actions then fall back to the
    // selected row.
    connect(eventsTableView_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        clickedRow_ = eventsTableView_->indexAt(pos).row();
        rowMenu_->popup(eventsTableView_->viewport()->mapToGlobal(pos));
    });
    // The clicked row is set only for this synchronous call and cleared right after it.
    connect(eventsTableView_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        clickedRow_ = index.row();
        tableDoubleClick(eventsTableView_);
        clickedRow_ = -1;
    });
    connect(eventsTableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableSelectionChanged(); });
    connect(eventsTableView_->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { headerClicked(column); });
    connect(programsCollectionView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                programsSelectionChanged(selected, deselected);
            });

    // The model is loaded before the programs list and before the details controller and the type
    // mapping are built.
    eventsModel_->reload();
    reloadPrograms();
    detailsController_ = new EventDetailsController(settings_, this);
    buildTypeMapping();
}

// The unique lock waits for any with() body on another thread; once self is null, no deferred work
// or callback reaches this object.
ViewController::~ViewController() {
    {
        std::unique_lock lock(life_->mutex);
        life_->self = nullptr;
        life_->delegate = nullptr;
    }
    // Freeing a large capture's items takes the better part of a second.
    filters.removeAll();
}

void ViewController::buildRowMenu() {
    rowMenu_ = new QMenu(this);
    // Every entry takes a QObject* sender, so tableDoubleClick serves both the double click and
    // the menu's JSON item.
    const std::pair<QString, void (ViewController::*)(QObject*)> actions[] = {
        {showJSONTitle, &ViewController::tableDoubleClick},
        {QStringLiteral("Chain PID"), &ViewController::chainPIDRequest},
        {QStringLiteral("Ignore Program"), &ViewController::ignoreProgram},
        {QStringLiteral("Ignore Event Type"), &ViewController::ignoreEventType},
    };
    for (const auto& [title, action] : actions) {
        QAction* item = rowMenu_->addAction(title);
        // The init-capture copies the member pointer into the lambda; the local array is gone by
        // the time an item is triggered.
        connect(item, &QAction::triggered, this, [this, item, action = action] { (this->*action)(item); });
    }
    // Five of the six warp titles get a menu item; WARP_1d does not.
    for (const QString* title : {&WARP_5s, &WARP_30s, &WARP_60s, &WARP_5m, &WARP_60m}) {
        QAction* item = rowMenu_->addAction(*title);
        connect(item, &QAction::triggered, this, [this, item] { timeWarp(item); });
    }
    // The clicked row belongs to this one showing of the menu; the reset is queued
    // so that it comes after the chosen item's action.
    connect(rowMenu_, &QMenu::aboutToHide, this, [this] {
        // With this as the context object, the reset is dropped if the controller is gone before
        // it runs.
        QTimer::singleShot(0, this, [this] { clickedRow_ = -1; });
    });
}

void ViewController::buildTypeMapping() {
    // Keeps only enum cases whose name contains type_notify_ in any case; emplace keeps the first
    // type when two cases share a short name.
    for (const es::EnumCase& c : es::EnumInfo<es::EventType>::cases) {
        if (!QString::fromLatin1(c.name.data(), qsizetype(c.name.size())).contains("type_notify_", Qt::CaseInsensitive))
            continue;
        auto type = static_cast<es::EventType>(c.raw);
        typeMapping.emplace(es::shortName(type), type);
    }
}

std::shared_ptr<es::ESLogger> ViewController::eslogger() const { return sources_.current(); }

const EventList& ViewController::shownEvents() const { return eventsModel_->shownEvents(); }

// Read without a lock: writes come only from the main thread, and other threads call this inside
// with(), under the shared lock.
EventViewDelegate* ViewController::delegate() const { return life_->delegate; }

void ViewController::setDelegate(EventViewDelegate* delegate) {
    std::unique_lock lock(life_->mutex);
    life_->delegate = delegate;
}

void ViewController::onMain(std::function<void(ViewController&)> f) {
    // The lambda holds the Lifeline, not the controller, so it may safely outlive it and then do
    // nothing.
    DispatchQueue::main().async([life = life_, f = std::move(f)] {
        // The controller is destroyed on the main thread, so no lock is needed here.
        if (life->self) f(*life->self);
    });
}

// ---- Add-event path and redraw ----

void ViewController::addEvent(es::ESMessage message) { receive(std::move(message)); }

void ViewController::receive(es::ESMessage&& message) {
    // Whether a refresh must be scheduled is decided by BackgroundEvents::add; the refresh runs on
    // main because it drives trailingTimer_.
    if (backgroundEvents_.add(std::move(message))) onMain([](ViewController& vc) { vc.trailingRefresh(); });
}

// Flushes once the interval since the last flush has passed, waiting on the main
// queue's timer until then; ends when nothing waits any more.
void ViewController::trailingRefresh() {
    // No value means nothing waits, and the chain of refreshes ends.
    const std::optional<Clock::duration> wait = backgroundEvents_.trailingWait();
    if (!wait) return;
    // The wait is rounded up: 1.2 ms becomes a 2 ms timer, so it never fires before the interval
    // has passed and finds a little wait left.
    if (*wait > Clock::duration::zero())
        trailingTimer_->start(int(std::chrono::ceil<std::chrono::milliseconds>(*wait).count()));
    else  // building the waiting items takes milliseconds during a fast stream: not here
        DispatchQueue::global(QoS::normal).async([life = life_] {
            // The flush runs under the shared lock; its batch comes back through deliver and
            // fileBatch to the main queue.
            life->with([](ViewController& vc) { vc.flushBackgroundEvents(); });
        });
}

std::size_t ViewController::backgroundEventCount() { return backgroundEvents_.size(); }

void ViewController::flushWaitingEvents() {
    // Skips the flush when nothing waits, so no empty batch is filed.
    if (backgroundEventCount() > 0) flushBackgroundEvents();
}

void ViewController::flushBackgroundEvents() { backgroundEvents_.flush(); }

void ViewController::fileBatch(EventBatch&& batch, BackgroundEvents::Stamp stamp) {
    // The lambda is mutable so the captured batch can be moved again into the store or into
    // releaseLater.
    DispatchQueue::main().async([life = life_, batch = std::move(batch), stamp]() mutable {
        // The controller is destroyed on the main thread, so no lock is needed here.
        ViewController* vc = life->self;
        // Events taken before a Delete Events belong to the deleted capture.
        if (!vc || !vc->backgroundEvents_.current(stamp)) return releaseLater(std::move(batch));
        // Memory can run out while the batch is filed: the store is left as it was, and
        // the batch and what follows it are lost as when items cannot be built.
        std::vector<TypeCount> counts;
        try {
            // The counts are taken before the batch is moved into the store, since it cannot be
            // read after the move.
            counts = batch.typeCounts();
            vc->filters.addEvents(std::move(batch));
        } catch (...) {
            // BackgroundEvents is told, and the delegate gets no counts for the lost batch.
            vc->backgroundEvents_.deliveryFailed();
            return;
        }
        if (EventViewDelegate* delegate = vc->delegate()) delegate->countEventTypeBatch(counts);
        // A file load redraws once when it ends; a filtered list is redrawn at the
        // next filter change.
        if (dynamic_cast<const es::ESLoggerFile*>(vc->eslogger().get())) return;
        if (vc->filters.isFiltering()) return;
        // Only an unfiltered view of a source other than a file is redrawn after each batch.
        vc->reloadEvents();
    });
}

void ViewController::buildFailed(const std::string& what) {
    // Shown as a failure inside the source is; the events before it stay.
    handleLoggerError(es::ESLogger::Error(es::ESLogger::Error::Kind::internalError, what));
    // The source stops after the error has been handed to SourceControl.
    stopEvents();
}

void ViewController::reloadEvents() {
    // Posting lets any thread ask for a redraw; each call posts its own full updateStatus.
    onMain([](ViewController& vc) { vc.updateStatus(); });
}

void ViewController::updateStatus() {
    // A reload keeps the table's selection, as far as the rows reach, without
    // counting as a selection change.
    const int selected = selectedRow();
    // The flag makes tableSelectionChanged ignore these selection changes, so lastSelectedRow_ and
    // lastSelectedEvent_ keep the user's choice.
    restoringSelection_ = true;
    eventsModel_->reload();
    // The selection is kept by row number, not by event; a row beyond the new end is dropped.
    if (selected >= 0 && selected < eventsModel_->rowCount())
        eventsTableView_->selectionModel()->select(eventsModel_->index(selected, 0),
                                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    restoringSelection_ = false;

    const int rows = eventsModel_->rowCount();
    // Only a tail source scrolls to the newest row, and only when there are rows.
    if (autoScroll && rows > 0 && dynamic_cast<const es::ESLoggerTail*>(eslogger().get()))
        eventsTableView_->scrollToBottom();

    // The sticky row follows the last chosen event: the same row number if it still holds an equal
    // event, else the first equal event in the list.
    if (lastSelectedRow_ != -1 && settings_.boolValue(keys::stickyRowEnabled)) {
        const EventList& shown = shownEvents();
        int row = -1;
        if (lastSelectedRow_ < int(shown.size()) && lastSelectedEvent_ && *shown[std::size_t(lastSelectedRow_)] == *lastSelectedEvent_) {
            row = lastSelectedRow_;
        } else if (lastSelectedEvent_) {
            // Example: the event chosen at row 10, five earlier events then filtered in, so row 10
            // differs and the search finds it at row 15.
            auto it = std::find_if(shown.begin(), shown.end(), [&](const EventItemPtr& e) { return *e == *lastSelectedEvent_; });
            if (it != shown.end()) row = int(it - shown.begin());
        }
        if (row >= 0 && row < rows) {
            // This selection is made outside restoringSelection_, so tableSelectionChanged records
            // the new row.
            selectRowAlone(row);
            eventsTableView_->scrollTo(eventsModel_->index(row, 0));
        }
    }

    // For example "12 of 300-events, 4-programs".
    subtitle_ = QString::number(shownEvents().size()) + " of " + QString::number(filters.allEvents.size()) +
                "-events, " + QString::number(filters.allPrograms.size()) + "-programs";
    emit subtitleChanged(subtitle_);

    // The programs list is reloaded only when no filter is in force.
    if (!filters.isFiltering()) reloadPrograms();
    // Nothing to scroll to sideways while there are no rows.
    eventsTableView_->setHorizontalScrollBarPolicy(rows > 0 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    if (EventViewDelegate* d = delegate()) d->filtersDidChange();
}

void ViewController::reloadPrograms() {
    // The flag keeps selection changes made by the model's reload from reaching
    // programsSelectionChanged as user choices.
    changingProgramSelection_ = true;
    programsModel_->reload();
    changingProgramSelection_ = false;
}

// ---- Table selection, header and programs ----

int ViewController::selectedRow() const {
    const QModelIndexList rows = eventsTableView_->selectionModel()->selectedRows();
    // With single selection at most one row is selected; -1 when none is.
    return rows.isEmpty() ? -1 : rows.last().row();
}

void ViewController::selectRowAlone(int row) {
    // setCurrentIndex also moves the current index, so keyboard moves start from this row.
    eventsTableView_->selectionModel()->setCurrentIndex(
        eventsModel_->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ViewController::tableSelectionChanged() {
    // Changes made by updateStatus itself are ignored.
    if (restoringSelection_) return;
    lastSelectedRow_ = selectedRow();
    const EventList& shown = shownEvents();
    // A row outside the shown list keeps the previous event; with no selection the row is -1,
    // which turns the sticky row off.
    if (lastSelectedRow_ >= 0 && std::size_t(lastSelectedRow_) < shown.size())
        lastSelectedEvent_ = shown[std::size_t(lastSelectedRow_)];
}

void ViewController::headerClicked(int column) {
    // Only the EventNumber column sorts, by global_seq_num; stable_sort keeps equal numbers in
    // their order. Other columns only redraw.
    if (eventsModel_->headerData(column, Qt::Horizontal, EventTableModel::IdentifierRole).toString() == "EventNumber") {
        // The list sorted in place is the one the table shows.
        EventList& shown = filters.isFiltering() ? filters.filteredEvents : filters.allEvents;
        std::stable_sort(shown.begin(), shown.end(), [](const EventItemPtr& a, const EventItemPtr& b) {
            return a->theEvent().global_seq_num < b->theEvent().global_seq_num;
        });
    }
    reloadEvents();
}

void ViewController::programsSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    // Changes made by reloadPrograms or clearFilters are ignored.
    if (changingProgramSelection_) return;
    // Deselections are applied before selections, so a program both left and chosen ends up
    // selected.
    for (const QModelIndex& index : deselected.indexes()) deselectProgram(programsModel_->path(index.row()));
    for (const QModelIndex& index : selected.indexes()) selectProgram(programsModel_->path(index.row()));
    reloadEvents();
}

void ViewController::selectProgram(const std::string& path) {
    auto it = filters.allPrograms.find(path);
    // A path no longer among the programs is ignored.
    if (it == filters.allPrograms.end()) return;
    filters.selectedPrograms.insert(path);
    // The program's events are read out through its read accessor, then refiltered.
    EventList events = it->second->read([](const ProgramItem::Contents& c) { return c.allEvents; });
    EventList result = filters.refilter(events, -1);
    // The first selected program replaces the filtered list; each later one appends its events
    // after those already there.
    if (filters.selectedPrograms.size() == 1) filters.setFilteredEvents(std::move(result));
    else filters.filteredEvents.insert(filters.filteredEvents.end(), result.begin(), result.end());
}

void ViewController::deselectProgram(const std::string& path) {
    filters.selectedPrograms.erase(path);
    if (!filters.selectedPrograms.empty()) {
        // While other programs stay selected, only the events of this executable path are removed.
        std::erase_if(filters.filteredEvents,
                      [&](const EventItemPtr& e) { return e->theProcess().executable.path == path; });
    } else {
        // With none selected, the list is rebuilt from all events if any other filter is in force,
        // else emptied.
        filters.setFilteredEvents(filters.isFiltering() ? filters.refilter(filters.allEvents, -1) : EventList{});
    }
}

// ---- Sources ----

void ViewController::openEventFiles(const std::filesystem::path& url) {
    // Waiting events of the earlier source are filed before the new source starts delivering.
    flushWaitingEvents();
    backgroundEvents_.resume();
    sources_.open(url);
}

void ViewController::startTail(const std::filesystem::path& url) {
    flushWaitingEvents();
    backgroundEvents_.resume();
    // The tailUseBigF setting is read each time a tail starts.
    sources_.follow(url, settings_.boolValue(keys::tailUseBigF));
}

void ViewController::stopEvents() {
    // What the source delivered so far is shown at once; what a tail delivers while it
    // stops, when the stop ends.
    if (sources_.stop()) flushWaitingEvents();
}

void ViewController::clearEvents() {
    // The waiting events are dropped first; batches already flushed carry an old stamp, which
    // fileBatch then discards.
    backgroundEvents_.clear();
    // Freeing a large capture's items takes the better part of a second.
    filters.removeAll();
    // The file source is dropped after the store is emptied, and the empty table is redrawn.
    sources_.dropFileSource();
    reloadEvents();
}

void ViewController::handleLoggerError(const es::ESLogger::Error& error) { sources_.handleError(error); }

// ---- Row actions and filters ----

void ViewController::alignSelectionWithClick() {
    // Only a click row within the table that differs from the selection replaces it.
    if (clickedRow_ >= 0 && clickedRow_ < eventsModel_->rowCount() && clickedRow_ != selectedRow())
        selectRowAlone(clickedRow_);
}

EventItemPtr ViewController::actingEvent() const {
    const int row = selectedRow();
    const EventList& shown = shownEvents();
    // A selection beyond the shown list, possible before the next reload, yields no event.
    if (row < 0 || std::size_t(row) >= shown.size()) return nullptr;
    return shown[std::size_t(row)];
}

void ViewController::timeWarp(const QAction* sender) {
    static const std::pair<const QString*, std::int64_t> spans[] = {
        {&WARP_5s, 5}, {&WARP_30s, 30}, {&WARP_60s, 60}, {&WARP_5m, 300}, {&WARP_60m, 3600}, {&WARP_1d, 86400},
    };
    // 60 seconds when there is no sender or its text matches no title; otherwise, for example,
    // "Warp 5-minutes" gives 300.
    std::int64_t span = 60;
    for (const auto& [title, seconds] : spans)
        if (sender && sender->text() == *title) span = seconds;

    alignSelectionWithClick();
    const EventItemPtr event = actingEvent();
    if (!event) {
        runAlertLater({Alert::Style::informational, "To warp, you must first select a row", {}, {}, false});
        return;
    }
    // The window is centred on the event's time and the selected row is passed along with it.
    filters.setTimeWindow(event->timestamp(), span, selectedRow());
    if (EventViewDelegate* d = delegate()) d->timeWarpDidEnable();
    reloadEvents();
}

void ViewController::chainPIDRequest(QObject*) {
    alignSelectionWithClick();
    if (filterPIDChain())
        if (EventViewDelegate* d = delegate()) d->pidChainDidEnable();
}

bool ViewController::filterPIDChain() {
    // No selection gives an alert; a selected row beyond the shown list returns false silently
    // below.
    if (selectedRow() == -1) {
        runAlertLater(
            {Alert::Style::informational, "Select the row for the PID you'd like to chain", {}, {}, false});
        return false;
    }
    const EventItemPtr event = actingEvent();
    if (!event) return false;
    // The chain starts from the pid of the process in the event's audit token.
    showPIDChain({event->theProcess().audit_token.pid});
    return true;
}

void ViewController::showPIDChain(const std::vector<std::int64_t>& pids) {
    // clearFilters also reloads and tells the delegate the filters cleared, before the chain is
    // set and the table redrawn again.
    clearFilters();
    filters.setPIDChain(pids);
    reloadEvents();
}

void ViewController::ignoreProgram(QObject*) {
    alignSelectionWithClick();
    if (const EventItemPtr event = actingEvent()) {
        // Ignores by the executable path of the event's process.
        filters.ignoreProgram(event->theProcess().executable.path);
        reloadEvents();
    }
}

void ViewController::ignoreEventType(QObject*) {
    alignSelectionWithClick();
    if (const EventItemPtr event = actingEvent()) {
        // Ignores only the event's own type.
        filters.ignoreEventType({event->theEvent().event_type});
        reloadEvents();
    }
}

void ViewController::clearFilters() {
    filters.clearAll();
    // Clearing the list's selection must not rebuild filters through programsSelectionChanged.
    changingProgramSelection_ = true;
    programsCollectionView_->clearSelection();
    changingProgramSelection_ = false;
    if (EventViewDelegate* d = delegate()) {
        d->deselectAllEventTypes();
        d->filtersDidClear();
    }
    reloadEvents();
}

bool ViewController::annotateFilter() {
    bool on;
    // Returns the new state. Turning it on keeps the annotated events of the current shown list,
    // so it narrows any filter already in force.
    if (filters.annotateFilter) {
        filters.annotateFilter = false;
        // Off: rebuilt from all events if another filter remains, else emptied.
        filters.setFilteredEvents(filters.isFiltering() ? filters.refilter(filters.allEvents, -1) : EventList{});
        on = false;
    } else {
        EventList kept;
        for (const EventItemPtr& e : shownEvents())
            if (!e->annotations().isEmpty()) kept.push_back(e);
        filters.filteredEvents = std::move(kept);
        filters.annotateFilter = true;
        on = true;
    }
    reloadEvents();
    return on;
}

bool ViewController::filterAppleBinaries() {
    bool on;
    if (filters.appleBinaryFilter) {
        filters.appleBinaryFilter = false;
        // Off: rebuilt from all events if another filter remains, else emptied.
        filters.setFilteredEvents(filters.isFiltering() ? filters.refilter(filters.allEvents, -1) : EventList{});
        on = false;
    } else {
        filters.enableAppleBinaryFilter();
        on = true;
    }
    reloadEvents();
    return on;
}

void ViewController::searchEvents(const QString& text) {
    static const QStringList numericCategories{"PID", "RPID", "PPID", "UID", "AnyPID"};
    // Numeric categories accept only text from which searchNumbers gets at least one number; empty
    // text always passes and clears the search.
    if (!text.isEmpty() && numericCategories.contains(QString::fromStdString(filters.searchCategory))) {
        if (searchNumbers(text.toStdString()).empty()) {
            runAlertLater({Alert::Style::warning, "Invalid Search value",
                           "When searching for PID, PPID, UID, RPID - the search must be a number", {}, false});
            // A rejected search leaves the earlier search string in force.
            return;
        }
    }
    filters.setSearchString(text.toStdString());
    reloadEvents();
}

// ---- Saving and the details window ----

void ViewController::presentFileError(const QString& message, int kind, std::function<void()> closed) {
    // Any kind other than 0 gets the "Display Error" title.
    runAlertLater({Alert::Style::warning, kind == 0 ? "File Access Error" : "Display Error", message, {}, false},
                  std::move(closed));
}

void ViewController::saveEvents(const std::filesystem::path& url, std::optional<EventList> events) {
    // Every save ends with one call to the delegate, whatever fails on the way, so that
    // Save can be used again; a failure has shown its alert by then.
    auto ended = [](const std::shared_ptr<Lifeline>& life, bool saved) {
        life->with([&](ViewController& vc) {
            // Called once on every path below, whether the save succeeds, fails in writing or
            // cannot start.
            if (EventViewDelegate* delegate = vc.delegate()) saved ? delegate->saveDidComplete() : delegate->saveDidFail();
        });
    };
    // Logged in any case, and shown while the window lives. Until its alert has been
    // seen (it closed while the window was on screen: a modal alert holds off Quit), the
    // end of the process is to tell it: the window may close first, or the process end
    // before the alert opens.
    auto failed = [](const std::shared_ptr<Lifeline>& life, const std::filesystem::path& url,
                     const SaveResult& result) noexcept {
        // noexcept with a catch-all, so a failure while reporting still lets ended run.
        try {
            const std::string reason = result.text();
            windowLog().error("Saving events to %{public}s failed: %{public}s", url.native(), reason);
            auto failure =
                std::make_shared<SaveFailure>("Saving events to " + es::quotedText(url.native()) + " failed: " + reason);
            // The failure is logged and recorded even after the window is gone; only the alert
            // needs a live controller.
            if (!life->alive()) return;
            auto seen = [life, failure] {
                // It counts as told only if the window is still visible when the alert closes.
                if (life->self && life->self->isVisible()) failure->told();
            };
            // A failed operation names a file access error; any other failure gets the generic
            // Save Error alert.
            if (!result.failedOperation.empty())
                presentFileError(shownText(reason), 0, std::move(seen));
            else
                runAlertLater({Alert::Style::warning, "Save Error", "Unable to save file: " + shownText(reason), {}, false},
                              std::move(seen));
        } catch (...) {  // no memory for the alert either: the save still ends
        }
    };
    try {
        // Without a list the shown events are copied here, on the caller's thread, which is why
        // that form needs the main thread.
        EventList list = events ? std::move(*events) : shownEvents();
        startSave([life = life_, url, list = std::move(list), ended, failed] {
            // The encoding-error callback shows an alert only while the controller exists.
            const SaveResult result = writeEvents(url, list, [&] {
                if (life->alive())
                    runAlertLater({Alert::Style::warning, "Save Error", "Unable to save file due to JSON encoding error",
                                   {}, false});
            });
            if (!result.saved()) failed(life, url, result);
            ended(life, result.saved());
        });
    } catch (...) {
        // The save could not be started (memory ran out).
        failed(life_, url, {{}, dispatch::exceptionText()});
        ended(life_, false);
    }
}

void ViewController::tableDoubleClick(QObject*) {
    alignSelectionWithClick();
    const EventItemPtr event = actingEvent();
    if (!event) return;
    std::string json;
    try {
        // Encoding failures are reported as a Display Error alert rather than thrown on.
        json = es::encodeMessage(event->theEvent(), true);
    } catch (const std::exception&) {
        presentFileError("unable to JSON encode event for detailed display", 1);
        return;
    }
    QStringDecoder decode(QStringDecoder::Utf8);
    // Strict UTF-8 decoding: invalid bytes set hasError instead of passing through into the
    // window.
    QString shown = decode(QByteArrayView(json.data(), qsizetype(json.size())));
    if (decode.hasError()) {
        presentFileError("unable to create string from decoded JSON", 1);
        return;
    }
    // Only the title passes through shownText; the JSON is shown whole.
    detailsController_->showJSON(shownText(es::shortName(event->theEvent().event_type)), shown);
}

}  // namespace qm
