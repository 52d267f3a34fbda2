#pragma once
// The programs collection's model: one row per program path, in the store's
// sorted order as of the last reload. The paths are taken at each reload, so a
// row keeps naming the program it shows while the store grows between redraws.
// A row's texts, counts and icon are read from the store when the row is first
// drawn after a reload: a reload costs a copy of the paths, not a visit to every
// program.

#include <QAbstractListModel>
#include <QIcon>

#include <optional>
#include <string>
#include <vector>

#include "EventFilters.h"
#include "ProgramItem.h"

namespace qm {

// A program's icon as the programs pane draws it.
struct QtProgramIcon : ProgramIcon {
    explicit QtProgramIcon(QIcon i) : icon(std::move(i)) {}
    QIcon icon;
};

// Icons from the file at a bundle path (a generic file icon when the file has
// none), looked up once per bundle path and shared by files of one kind and type.
// For EventFilters::iconProvider; main thread only.
ProgramIconProvider programIconProvider();

class ProgramListModel : public QAbstractListModel {
    Q_OBJECT
public:
    // The program's whole executable path.
    static constexpr int ProgramPathRole = Qt::UserRole + 1;
    // "N-pids / M-events": its distinct process ids and its events.
    static constexpr int SubtitleRole = Qt::UserRole + 2;
    // Whether the process of its first event is a platform binary.
    static constexpr int PlatformBinaryRole = Qt::UserRole + 3;

    explicit ProgramListModel(const EventFilters& filters, QObject* parent = nullptr);

    // Takes the store's sorted program paths and resets the views.
    void reload();
    // The path of a row as of the last reload; empty outside.
    const std::string& path(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    // Display: the last non-empty path component; tool tip: the path (both as
    // shownText draws them); decoration: the icon; ProgramPathRole, SubtitleRole,
    // PlatformBinaryRole as above. A row whose program is no longer in the store
    // has no data but its path.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    struct Shown {
        bool filled = false;  // false: the program was gone from the store
        QString name, path, subtitle;
        QIcon icon;
        bool platformBinary = false;
    };
    // The row's data, read from the store when first asked for after a reload.
    const Shown& shown(std::size_t row) const;

    const EventFilters& filters_;
    std::vector<std::string> paths_;
    mutable std::vector<std::optional<Shown>> shown_;
};

}  // namespace qm
