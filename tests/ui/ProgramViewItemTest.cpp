// The programs pane's entries: what each shows from the store (name, key, counts,
// badge, icon), its tool tips, and how it draws a long name.

#include <QHelpEvent>
#include <QListView>
#include <QToolTip>

#include <filesystem>

#include "EventFilters.h"
#include "ProgramListModel.h"
#include "ProgramViewItem.h"
#include "ShownText.h"
#include "UiTestSupport.h"

namespace {

using Part = qm::ProgramViewItem::Part;

struct Event {
    const char* path;
    std::int64_t pid;
    bool platform;
};

qm::EventFilters storeOf(const std::vector<Event>& events) {
    qm::EventFilters filters;
    filters.iconProvider = qm::programIconProvider();
    std::int64_t seq = 0;
    for (const auto& e : events) {
        storetest::Ids ids;
        ids.pid = e.pid;
        filters.addEvent(storetest::item(
            storetest::message(storetest::openOf("/tmp/f"), storetest::process(e.path, ids, e.platform), ++seq)));
    }
    return filters;
}

// A programs pane over a store, as the events view makes it.
struct Pane {
    explicit Pane(const std::vector<Event>& events) : filters(storeOf(events)) {
        list.setModel(&model);
        list.setUniformItemSizes(true);
        list.setItemDelegate(entries);
        list.resize(240, 300);
        list.show();
        model.reload();
    }
    QModelIndex row(int i) const { return model.index(i); }

    qm::EventFilters filters;
    qm::ProgramListModel model{filters};
    QListView list;
    qm::ProgramViewItem* entries = new qm::ProgramViewItem(&list);
};

TEST(ProgramViewItemTest, AnEntryShowsNameKeyCountsAndBadgeFromTheStore) {
    const struct {
        std::vector<Event> events;
        std::string name, subtitle;
        bool badgeShown;
    } cases[] = {
        {{{"/usr/bin/ssh", 300, false}, {"/usr/bin/ssh", 301, false}, {"/usr/bin/ssh", 300, false}},
         "ssh", "2-pids / 3-events", true},
        // The last non-empty piece; the first event decides the badge.
        {{{"/opt/tools/sshd/", 7, true}, {"/opt/tools/sshd/", 7, false}}, "sshd", "1-pids / 2-events", false},
        {{{"/", 1, false}}, "", "1-pids / 1-events", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events[0].path);
        Pane pane(c.events);
        const QModelIndex row = pane.row(0);
        EXPECT_EQ(row.data(Qt::DisplayRole).toString().toStdString(), c.name);
        EXPECT_EQ(row.data(Qt::ToolTipRole).toString().toStdString(), c.events[0].path);
        EXPECT_EQ(row.data(qm::ProgramListModel::SubtitleRole).toString().toStdString(), c.subtitle);
        EXPECT_EQ(!pane.entries->partRect(row, Part::badge).isEmpty(), c.badgeShown);
        EXPECT_FALSE(row.data(Qt::DecorationRole).value<QIcon>().isNull());
    }
}

TEST(ProgramViewItemTest, AnIndexWithoutAProgramLeavesTheEntryUnfilled) {
    Pane pane({{"/bin/ls", 1, false}});
    EXPECT_FALSE(pane.row(1).isValid());
    pane.filters.allPrograms.clear();  // listed but gone from the map
    const QModelIndex row = pane.row(0);
    for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), qm::ProgramListModel::SubtitleRole})
        EXPECT_TRUE(row.data(role).toString().isEmpty()) << role;
    EXPECT_TRUE(pane.entries->partRect(row, Part::badge).isEmpty());
}

// Programs whose files are alike share one icon (each icon holds its images, so a
// capture of thousands of programs held thousands of copies); a folder's differs.
TEST(ProgramViewItemTest, FilesAlikeShareOneIcon) {
    uitest::TempDir dir;
    for (const char* name : {"a", "b"}) uitest::writeLines(dir / name, {"#!/bin/sh"});
    std::filesystem::create_directory(dir / "Tool.app");
    const auto icons = qm::programIconProvider();
    const auto missing = icons("/Applications/Gone.app/");
    EXPECT_EQ(icons("/Applications/Other.app/"), missing);
    EXPECT_EQ(icons((dir / "b").string()), icons((dir / "a").string()));
    EXPECT_NE(icons((dir / "Tool.app").string()), icons((dir / "a").string()));
    for (const auto& icon : {missing, icons((dir / "a").string()), icons((dir / "Tool.app").string())}) {
        const auto* drawn = dynamic_cast<const qm::QtProgramIcon*>(icon.get());
        ASSERT_TRUE(drawn);
        EXPECT_FALSE(drawn->icon.isNull());
    }
}

// Each part of an entry shows its own tool tip; the name's (and the rest's) is the
// program's path.
TEST(ProgramViewItemTest, EachPartShowsItsToolTip) {
    Pane pane({{"/usr/bin/ssh", 300, false}});
    const QModelIndex row = pane.row(0);
    const std::pair<Part, QString> cases[] = {
        {Part::name, "/usr/bin/ssh"},
        {Part::icon, "/usr/bin/ssh"},
        {Part::subtitle, "1-pids / 1-events"},
        {Part::badge, "Not a platform binary"},
        {Part::save, "Save this program's events"},
        {Part::chain, "Show the process chain of this program"},
    };
    for (const auto& [part, text] : cases) {
        const QPoint at = pane.entries->partRect(row, part).center();
        QHelpEvent help(QEvent::ToolTip, at, pane.list.viewport()->mapToGlobal(at));
        QApplication::sendEvent(pane.list.viewport(), &help);
        EXPECT_EQ(QToolTip::text(), text) << int(part);
        QToolTip::hideText();
    }
}

// A program whose path is megabytes long, of two-byte characters: its row in the
// programs list holds a screen's worth of the name and path, cut before a character,
// its key is the whole path, and the entry draws its name (eliding the whole text
// left it blank).
TEST(ProgramViewItemTest, ALongPathIsCutInTheEntryAndItsNameIsDrawn) {
    std::string path = "/opt/";
    for (int i = 0; i < 4 << 20; ++i) path += "\xC3\xA9";  // U+00E9
    Pane pane({{path.c_str(), 1, false}});
    const QModelIndex row = pane.row(0);
    for (const auto& [what, role] : {std::pair{"name", int(Qt::DisplayRole)}, {"tool tip", int(Qt::ToolTipRole)}}) {
        SCOPED_TRACE(what);
        const QString text = row.data(role).toString();
        EXPECT_LE(text.toUtf8().size(), qsizetype(qm::shownTextLimit + 3));  // and the ellipsis
        EXPECT_TRUE(text.endsWith(QChar(0x2026)));
        EXPECT_FALSE(text.contains(QChar::ReplacementCharacter));
    }
    EXPECT_TRUE(row.data(Qt::DisplayRole).toString().startsWith(QStringLiteral("\u00E9\u00E9")));
    EXPECT_EQ(pane.model.path(0), path);
    EXPECT_EQ(row.data(qm::ProgramListModel::ProgramPathRole).toString().toStdString(), path);

    const QRect name = pane.entries->partRect(row, Part::name);
    const QImage drawn = pane.list.viewport()->grab(name).toImage();
    const QRgb background = drawn.pixel(0, 0);
    bool inked = false;
    for (int y = 0; y < drawn.height() && !inked; ++y)
        for (int x = 0; x < drawn.width() && !inked; ++x) inked = drawn.pixel(x, y) != background;
    EXPECT_TRUE(inked) << "the name is blank";
}

}  // namespace
