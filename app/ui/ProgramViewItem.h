#pragma once
// The entries of the programs pane, drawn by one delegate of the programs
// collection: each program's icon, its name (the full path as tool tip, and the
// entry's key), "N-pids / M-events", a badge for programs that are not platform
// binaries, the selection's background, and two buttons: save this program's
// events, and filter the table to the process chain of its processes. Only the
// entries in view are drawn and no widget is made per program, so a reload of
// the collection costs the same for twenty programs and for twenty thousand.

#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>

#include "ProgramListModel.h"

class QAbstractItemView;

namespace qm {

class ViewController;

// What a programs pane entry asks of the window it is shown in (the main window
// controller): the events view, a file to save to, and the chain filter's tint.
class ProgramEntryHost {
public:
    virtual ~ProgramEntryHost() = default;
    virtual ViewController* programEntryEvents() const = 0;
    // A file panel; none when cancelled.
    virtual std::optional<std::filesystem::path> askSaveURL() = 0;
    // A PID chain was set: show the chain filter as on.
    virtual void pidChainDidEnable() = 0;
};

class ProgramViewItem : public QStyledItemDelegate {
    Q_OBJECT
public:
    // The parts of an entry that show a tool tip of their own or take a click.
    enum class Part { none, icon, name, subtitle, badge, save, chain };

    // Draws the entries of view, whose model is a ProgramListModel, and takes the
    // clicks on their buttons, which leave the selection as it is.
    explicit ProgramViewItem(QAbstractItemView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Where a part of the entry at index lies in the view's viewport; empty for a
    // badge that is not shown.
    QRect partRect(const QModelIndex& index, Part part) const;

    // The entry's actions. Each finds its program by the entry's path and does
    // nothing when the program is gone from the store or the view is not in a
    // window that is a ProgramEntryHost.
    // Asks for a file and saves this program's events to it.
    void saveProcessEvents(const QModelIndex& index);
    // Replaces every filter by the process chain of this program's processes.
    void filterEventsByPIDChain(const QModelIndex& index);

protected:
    // Mouse events of the view's viewport over the buttons.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Layout {
        QRect icon, name, subtitle, badge, save, chain;
        QRect of(Part part) const;
    };
    Layout layout(const QRect& entry, const QModelIndex& index) const;
    // The button at pos (viewport coordinates) and its entry; none elsewhere.
    std::pair<QModelIndex, Part> buttonAt(QPoint pos) const;
    void setHovered(const QModelIndex& index, Part part);
    void drawButton(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect, const QIcon& icon,
                    const QModelIndex& index, Part part) const;
    std::tuple<ProgramEntryHost*, ViewController*, std::shared_ptr<ProgramItem>> findProgram(
        const QModelIndex& index) const;

    QAbstractItemView* view_;
    QWidget* viewport_;
    QFont nameFont_, subtitleFont_;
    QIcon saveIcon_, chainIcon_;
    QIcon badge_;
    QSize buttonSize_;
    // The button under the mouse, and the one held down (the press was on it).
    QPersistentModelIndex hoveredEntry_, pressedEntry_;
    Part hovered_ = Part::none, pressed_ = Part::none;
};

}  // namespace qm
