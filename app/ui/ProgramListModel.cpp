#include "ProgramListModel.h"

#include "ShownText.h"

namespace qm {

ProgramListModel::ProgramListModel(const EventFilters& filters, QObject* parent)
    : QAbstractListModel(parent), filters_(filters) {}

void ProgramListModel::reload() {
    beginResetModel();
    paths_ = filters_.sortedProgramPaths;
    shown_.assign(paths_.size(), std::nullopt);
    endResetModel();
}

const std::string& ProgramListModel::path(int row) const {
    static const std::string none;
    return row >= 0 && std::size_t(row) < paths_.size() ? paths_[std::size_t(row)] : none;
}

int ProgramListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(paths_.size()); }

QVariant ProgramListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= paths_.size()) return {};
    const std::string& p = paths_[std::size_t(index.row())];
    const auto shown = [&]() -> const Shown& {
        auto& made = shown_[std::size_t(index.row())];
        if (!made) {
            std::string_view name = p;
            while (!name.empty() && name.back() == '/') name.remove_suffix(1);
            if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
            made = Shown{shownText(name), shownText(p)};
        }
        return *made;
    };
    switch (role) {
        case Qt::DisplayRole: return shown().name;
        case Qt::ToolTipRole: return shown().path;
        case ProgramPathRole: return QString::fromStdString(p);
        case Qt::SizeHintRole: return itemSize_.isValid() ? QVariant(itemSize_) : QVariant();
        default: return {};
    }
}

}  // namespace qm
