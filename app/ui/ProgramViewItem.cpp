/*
 * Draws the programs pane's entries and handles their save and chain buttons. paint, helpEvent,
 * partRect and buttonAt all get their rectangles from layout(), so what is drawn and what is
 * hit-tested always agree. An event filter on the view's viewport records in persistent indexes
 * which button is hovered and which is held. A left release on the same button of the same entry
 * it was pressed on runs saveProcessEvents or filterEventsByPIDChain. Both find the program
 * through findProgram, which looks at the ProgramEntryHost the view's window is.
 */
#include "ProgramViewItem.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionToolButton>
#include <QToolTip>

#include <algorithm>

#include "EventFilters.h"
#include "Symbols.h"
#include "ViewController.h"

namespace qm {

namespace {

constexpr int iconSize = 28;
constexpr int symbolSize = 14;  // the badge and the buttons' symbols
constexpr int itemRadius = 8;
constexpr int spacing = 4;
constexpr int minimumTextWidth = 60;
// Left 6, top 3, right 2, bottom 3 pixels around each entry's contents.
constexpr QMargins margins(6, 3, 2, 3);

}  // namespace

QRect ProgramViewItem::Layout::of(Part part) const {
    switch (part) {
        case Part::icon: return icon;
        case Part::name: return name;
        case Part::subtitle: return subtitle;
        case Part::badge: return badge;
        case Part::save: return save;
        case Part::chain: return chain;
        // none, like any part that is not laid out, gives an empty rectangle, which contains no
        // point.
        case Part::none: break;
    }
    return {};
}

ProgramViewItem::ProgramViewItem(QAbstractItemView* view)
    : QStyledItemDelegate(view),
      view_(view),
      viewport_(view->viewport()),
      nameFont_(view->font()),
      subtitleFont_(view->font()),
      saveIcon_(symbolIcon(Symbol::save, systemGrayColor)),
      chainIcon_(symbolIcon(Symbol::chain, systemGrayColor)),
      badge_(symbolIcon(Symbol::platform, systemRedColor)) {
    nameFont_.setBold(true);
    subtitleFont_.setPointSizeF(subtitleFont_.pointSizeF() * 0.85);
    QStyleOptionToolButton button;
    button.state = QStyle::State_AutoRaise;
    button.toolButtonStyle = Qt::ToolButtonIconOnly;
    button.iconSize = QSize(symbolSize, symbolSize);
    // The size of an auto-raised, icon-only tool button holding a 14-pixel symbol, measured once
    // from the view's style; layout and sizeHint both use it.
    buttonSize_ = view->style()->sizeFromContents(QStyle::CT_ToolButton, &button, button.iconSize, view);
    // Hovered buttons are raised, as tool buttons are.
    viewport_->setMouseTracking(true);
    // Mouse events go to the viewport, not to the view, so the filter is installed there.
    viewport_->installEventFilter(this);
}

// Icon at the left; name above the counts beside it, the badge right of the
// counts; the two buttons stacked at the right edge.
ProgramViewItem::Layout ProgramViewItem::layout(const QRect& entry, const QModelIndex& index) const {
    const QRect inner = entry.marginsRemoved(margins);
    const int half = inner.height() / 2;
    Layout l;
    // Example: an entry at (0,0) of 300×40 with 22×22 buttons gives inner (6,3) of 292×34 and half
    // 17. buttonX is 276, save lies at (276,1), since (17−22)/2 truncates to −2, and chain at
    // (276,18).
    const int buttonX = inner.x() + inner.width() - buttonSize_.width();
    l.save = QRect(QPoint(buttonX, inner.y() + (half - buttonSize_.height()) / 2), buttonSize_);
    l.chain = l.save.translated(0, half);
    l.icon = QRect(inner.x(), inner.y() + (inner.height() - iconSize) / 2, iconSize, iconSize);
    const int textX = l.icon.x() + iconSize + spacing;
    // Continuing the example, the icon lies at (6,6), textX is 38 and textWidth is 234; a view too
    // narrow for the text column gets width 0, never a negative one.
    const int textWidth = std::max(0, buttonX - spacing - textX);
    l.name = QRect(textX, inner.y(), textWidth, half);
    l.subtitle = QRect(textX, inner.y() + half, textWidth, inner.height() - half);
    // Shown exactly for a program whose first event's process is not a platform binary.
    const QVariant platformBinary = index.data(ProgramListModel::PlatformBinaryRole);
    // An invalid value, which is what data() gives for a program gone from the store, shows no
    // badge. In the example the badge goes at x 258 and the subtitle narrows to 216.
    if (platformBinary.isValid() && !platformBinary.toBool()) {
        l.badge = QRect(textX + textWidth - symbolSize, l.subtitle.y() + (l.subtitle.height() - symbolSize) / 2,
                        symbolSize, symbolSize);
        l.subtitle.setWidth(std::max(0, textWidth - symbolSize - spacing));
    }
    return l;
}

QSize ProgramViewItem::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // The height fits two lines of the tallest of the fonts and the button, or the icon if that is
    // taller. With 22-pixel buttons the width is 126: the margins, the icon, the 60-pixel minimum
    // text column and one button.
    const int line = std::max({QFontMetrics(nameFont_).height(), QFontMetrics(subtitleFont_).height(),
                               buttonSize_.height()});
    return QSize(margins.left() + iconSize + spacing + minimumTextWidth + spacing + buttonSize_.width() +
                     margins.right(),
                 margins.top() + std::max(iconSize, 2 * line) + margins.bottom());
}

void ProgramViewItem::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Layout l = layout(option.rect, index);
    // Disabled takes precedence over active; an enabled item that is not in the active window
    // draws with the inactive colours.
    const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : option.state & QStyle::State_Active   ? QPalette::Active
                                                                               : QPalette::Inactive;
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (selected) {
        QPainterPath background;
        // The rounded highlight is filled first so the icon, texts and buttons are drawn over it.
        background.addRoundedRect(QRectF(option.rect), itemRadius, itemRadius);
        painter->fillPath(background, option.palette.brush(group, QPalette::Highlight));
    }
    index.data(Qt::DecorationRole).value<QIcon>().paint(painter, l.icon);
    painter->setPen(option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    // The texts are as shownText cut them, so eliding them costs little.
    for (const auto& [font, box, role] : {std::tuple{&nameFont_, l.name, int(Qt::DisplayRole)},
                                          std::tuple{&subtitleFont_, l.subtitle, ProgramListModel::SubtitleRole}}) {
        painter->setFont(*font);
        painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(*font).elidedText(index.data(role).toString(), Qt::ElideRight, box.width()));
    }
    // A badge rectangle is left empty when layout() shows no badge.
    if (!l.badge.isEmpty()) badge_.paint(painter, l.badge);
    drawButton(painter, option, l.save, saveIcon_, index, Part::save);
    drawButton(painter, option, l.chain, chainIcon_, index, Part::chain);
    painter->restore();
}

void ProgramViewItem::drawButton(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect,
                                 const QIcon& icon, const QModelIndex& index, Part part) const {
    // Hover needs both the part and the entry to match. The button is drawn sunken only while it
    // is both held and under the mouse, so dragging off a held button draws it raised again.
    const bool over = hovered_ == part && hoveredEntry_ == index;
    const bool down = over && pressed_ == part && pressedEntry_ == index;
    QStyleOptionToolButton button;
    button.direction = option.direction;
    button.palette = option.palette;
    button.fontMetrics = option.fontMetrics;
    button.rect = rect;
    // Only the enabled and active flags carry over from the item; selection and focus would change
    // how the style draws a tool button.
    button.state = (option.state & (QStyle::State_Enabled | QStyle::State_Active)) | QStyle::State_AutoRaise |
                   (down ? QStyle::State_Sunken : QStyle::State_Raised);
    if (over) button.state |= QStyle::State_MouseOver;
    button.subControls = QStyle::SC_ToolButton;
    button.activeSubControls = over ? QStyle::SC_ToolButton : QStyle::SC_None;
    button.toolButtonStyle = Qt::ToolButtonIconOnly;
    button.icon = icon;
    button.iconSize = QSize(symbolSize, symbolSize);
    view_->style()->drawComplexControl(QStyle::CC_ToolButton, &button, painter, view_);
}

bool ProgramViewItem::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const Layout l = layout(option.rect, index);
    Part at = Part::none;
    // Each match overwrites the previous one, so a later part in this list wins where parts
    // overlap. A point outside all four parts falls to the default, the path tool tip.
    for (Part part : {Part::save, Part::chain, Part::badge, Part::subtitle})
        if (l.of(part).contains(event->pos())) at = part;
    QString text;
    switch (at) {
        case Part::save: text = tr("Save this program's events"); break;
        case Part::chain: text = tr("Show the process chain of this program"); break;
        case Part::badge: text = tr("Not a platform binary"); break;
        case Part::subtitle: text = index.data(ProgramListModel::SubtitleRole).toString(); break;
        default: text = index.data(Qt::ToolTipRole).toString(); break;  // the path
    }
    // An empty text, such as the tool tip of a program gone from the store, hides any tip already
    // shown and leaves the event unhandled.
    if (text.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return false;
    }
    // The rectangle keeps the tip up only while the mouse stays over the same part, or over the
    // entry for the path.
    QToolTip::showText(event->globalPos(), text, view->viewport(), at == Part::none ? option.rect : l.of(at));
    return true;
}

QRect ProgramViewItem::partRect(const QModelIndex& index, Part part) const {
    // visualRect is the rectangle paint receives, so the part found here matches the drawn one.
    return index.isValid() ? layout(view_->visualRect(index), index).of(part) : QRect();
}

std::pair<QModelIndex, ProgramViewItem::Part> ProgramViewItem::buttonAt(QPoint pos) const {
    const QModelIndex index = view_->indexAt(pos);
    // A point between or below the entries has no button.
    if (!index.isValid()) return {};
    const Layout l = layout(view_->visualRect(index), index);
    for (Part part : {Part::save, Part::chain})
        if (l.of(part).contains(pos)) return {index, part};
    return {};
}

void ProgramViewItem::setHovered(const QModelIndex& index, Part part) {
    // Unchanged hover causes no repaint; a change repaints both the entry left and the entry
    // entered.
    if (hoveredEntry_ == index && hovered_ == part) return;
    if (hoveredEntry_.isValid()) view_->update(hoveredEntry_);
    hoveredEntry_ = index;
    hovered_ = part;
    if (index.isValid()) view_->update(index);
}

bool ProgramViewItem::eventFilter(QObject* watched, QEvent* event) {
    // The viewport still has events while the view is being destroyed (its parts
    // already gone): only mouse events, which come to a whole view, reach the view.
    if (watched != viewport_) return false;
    switch (event->type()) {
        case QEvent::MouseMove: {
            const auto [index, part] = buttonAt(static_cast<QMouseEvent*>(event)->position().toPoint());
            setHovered(index, part);
            // While a button is held the view neither selects nor drags.
            return pressed_ != Part::none;
        }
        case QEvent::Leave:
            if (hovered_ != Part::none) {
                // Leaving clears only the hover; a held button stays held until the release.
                hoveredEntry_ = QPersistentModelIndex();
                hovered_ = Part::none;
                viewport_->update();
            }
            return false;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const auto [index, part] = buttonAt(mouse->position().toPoint());
            if (part == Part::none) return false;
            // A press with any button other than the left one is still swallowed over a button,
            // but it does not press the button.
            if (mouse->button() == Qt::LeftButton) {
                pressedEntry_ = index;
                pressed_ = part;
                setHovered(index, part);
                view_->update(index);
            }
            return true;  // a click on a button leaves the selection alone
        }
        case QEvent::MouseButtonRelease: {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const auto [index, part] = buttonAt(mouse->position().toPoint());
            // A release with nothing held is swallowed only over a button, so the view never sees
            // half of a click on one.
            if (pressed_ == Part::none || mouse->button() != Qt::LeftButton) return part != Part::none;
            const QPersistentModelIndex entry = pressedEntry_;
            const Part held = pressed_;
            pressed_ = Part::none;
            // The press is cleared before the action runs, so the button is drawn released while
            // the save panel is open.
            pressedEntry_ = QPersistentModelIndex();
            if (entry.isValid()) view_->update(entry);
            // A click: released on the button it was pressed on (a reload in between
            // leaves the press without an entry).
            if (entry.isValid() && entry == index && part == held) {
                if (held == Part::save) saveProcessEvents(index);
                else filterEventsByPIDChain(index);
            }
            return true;
        }
        default: return false;
    }
}

std::tuple<ProgramEntryHost*, ViewController*, std::shared_ptr<ProgramItem>> ProgramViewItem::findProgram(
    const QModelIndex& index) const {
    // Without a host window, or a model that is not a ProgramListModel, the tuple is empty and the
    // actions do nothing.
    auto* host = dynamic_cast<ProgramEntryHost*>(view_->window());
    ViewController* events = host ? host->programEntryEvents() : nullptr;
    const auto* model = qobject_cast<const ProgramListModel*>(index.model());
    if (!events || !model) return {};
    // The entry's whole path: the tool tip shows it cut.
    const std::string& path = model->path(index.row());
    const auto& programs = events->filters.allPrograms;
    const auto found = programs.find(path);
    // An empty path means the row is out of range since the last reload.
    if (path.empty() || found == programs.end() || !found->second) return {};
    return {host, events, found->second};
}

void ProgramViewItem::saveProcessEvents(const QModelIndex& index) {
    const auto [host, events, program] = findProgram(index);
    if (!program) return;
    // The view is looked up again after askSaveURL returns, not reused from findProgram.
    const auto url = host->askSaveURL();
    // The panel is modal: the window may have let its events view go meanwhile.
    ViewController* view = host->programEntryEvents();
    if (!url || !view) return;
    // The program's events are copied out of read and handed to the view to save.
    view->saveEvents(*url, program->read([](const ProgramItem::Contents& c) { return c.allEvents; }));
}

void ProgramViewItem::filterEventsByPIDChain(const QModelIndex& index) {
    const auto [host, events, program] = findProgram(index);
    if (!program) return;
    // The PIDs are copied into a vector of int64, and the host is told the chain filter is on only
    // after showPIDChain has been called.
    events->showPIDChain(program->read([](const ProgramItem::Contents& c) {
        return std::vector<std::int64_t>(c.processPIDs.begin(), c.processPIDs.end());
    }));
    host->pidChainDidEnable();
}

}  // namespace qm
