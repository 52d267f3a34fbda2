/*
 * Supplies the programs pane's rows and their icons. programIconProvider returns a closure whose
 * caches, one per bundle path and one per kind of file, let many bundles share one icon object.
 * ProgramListModel copies the store's sorted paths at reload() and leaves each row's Shown empty.
 * shown() fills a row from the store the first time data() asks for any role but the path, and the
 * next reload() throws every filled row away.
 */
#include "ProgramListModel.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStyle>

#include <map>
#include <string_view>
#include <tuple>

#include "ShownText.h"

namespace qm {

ProgramIconProvider programIconProvider() {
    struct Icons {
        std::map<std::string, std::shared_ptr<const ProgramIcon>> byBundle;
        // A file's icon follows from what it is (a link, a file, a folder, or
        // missing) and its type, so files alike share one icon: each icon holds its
        // images, and a capture of thousands of programs would hold thousands of copies.
        std::map<QString, std::shared_ptr<const ProgramIcon>> byKind;
        QMimeDatabase types;
    };
    auto icons = std::make_shared<Icons>();
    // The closure holds the caches through a shared_ptr, so every copy of the provider shares one
    // set of caches and keeps them alive.
    return [icons](const std::string& bundlePath) {
        auto& icon = icons->byBundle[bundlePath];
        if (!icon) {
            const QFileInfo file(QString::fromStdString(bundlePath));
            // The kind key: a symbolic link to an executable file gives, for example, "link file "
            // followed by that file's MIME type name, and every bundle with the same key gets the
            // same icon object.
            const QString kind = QLatin1String(file.isSymLink() ? "link " : "") +
                                 QLatin1String(file.isFile() ? "file " : file.isDir() ? "folder " : "none ") +
                                 icons->types.mimeTypeForFile(file).name();
            auto& shared = icons->byKind[kind];
            if (!shared) {
                QIcon image = QFileIconProvider().icon(file);
                // Files the platform gives no icon for fall back to the style's generic file icon,
                // so a cached icon is never null.
                if (image.isNull()) image = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
                shared = std::make_shared<QtProgramIcon>(std::move(image));
            }
            icon = shared;
        }
        return icon;
    };
}

ProgramListModel::ProgramListModel(const EventFilters& filters, QObject* parent)
    : QAbstractListModel(parent), filters_(filters) {}

void ProgramListModel::reload() {
    beginResetModel();
    paths_ = filters_.sortedProgramPaths;
    // Every row starts unfilled, so the reload's cost is the copy of the paths.
    shown_.assign(paths_.size(), std::nullopt);
    endResetModel();
}

const std::string& ProgramListModel::path(int row) const {
    static const std::string none;
    // Rows outside the range get a reference to a static empty string, which stays valid for as
    // long as the caller holds it.
    return row >= 0 && std::size_t(row) < paths_.size() ? paths_[std::size_t(row)] : none;
}

int ProgramListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(paths_.size()); }

const ProgramListModel::Shown& ProgramListModel::shown(std::size_t row) const {
    // shown_ is mutable so the const data() can cache rows; row must be in range, and data()
    // checks this before calling.
    auto& made = shown_[row];
    if (made) return *made;
    made.emplace();
    const auto found = filters_.allPrograms.find(paths_[row]);
    // A program gone from the store, or stored as null, leaves a cached Shown with filled false,
    // so data() answers only ProgramPathRole for it.
    if (found == filters_.allPrograms.end() || !found->second) return *made;
    const ProgramItem& program = *found->second;
    const std::string& path = program.programPath();
    // The last non-empty "/"-separated piece.
    std::string_view name = path;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    // For example "/usr/bin/" loses its trailing slash and becomes "bin"; a path made only of
    // slashes gives an empty name.
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Both counts and the flag come from one read call; the flag is false when the program has no
    // events.
    const auto [pids, events, platformBinary] = program.read([](const ProgramItem::Contents& c) {
        return std::tuple(c.processPIDs.size(), c.allEvents.size(),
                          !c.allEvents.empty() && c.allEvents.front()->theProcess().is_platform_binary);
    });
    // An icon that is not a QtProgramIcon shows as a null QIcon.
    const auto* icon = dynamic_cast<const QtProgramIcon*>(program.icon().get());
    *made = Shown{true,
                  shownText(name),
                  shownText(path),
                  QStringLiteral("%1-pids / %2-events").arg(pids).arg(events),
                  icon ? icon->icon : QIcon(),
                  platformBinary};
    return *made;
}

QVariant ProgramListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= paths_.size()) return {};
    const std::size_t row = std::size_t(index.row());
    // The path role is answered before shown(), so it needs no store lookup and still works for a
    // program that has left the store.
    if (role == ProgramPathRole) return QString::fromStdString(paths_[row]);
    const Shown& s = shown(row);
    if (!s.filled) return {};
    switch (role) {
        case Qt::DisplayRole: return s.name;
        case Qt::ToolTipRole: return s.path;
        case Qt::DecorationRole: return s.icon;
        case SubtitleRole: return s.subtitle;
        case PlatformBinaryRole: return s.platformBinary;
        default: return {};
    }
}

}  // namespace qm
