/*
 * Feeds the channel table with text fetched from the engine at the moment a cell is painted.
 * setRows decides how many rows exist, while viewChanged and refreshCounts only announce which
 * cells are stale; the attached view then asks data() again. m_shown is resized together with
 * m_rows, so each row has its last announced counts.
 */
#include "ui/channellistmodel.h"

#include "ui/indication.h"
#include "ui/traynotice.h"

ChannelListModel::ChannelListModel(ChannelEngine &engine, QObject *parent)
    : QAbstractTableModel(parent), m_engine(engine)
{
}

void ChannelListModel::setRows(int rows)
{
    if (rows > m_rows) {
        // The last row is inclusive: growing from 3 to 5 announces rows 3 to 4. Views must hear of
        // it before m_rows changes.
        beginInsertRows({}, m_rows, rows - 1);
        m_rows = rows;
        m_shown.resize(size_t(rows));
        endInsertRows();
    } else if (rows < m_rows) {
        beginRemoveRows({}, rows, m_rows - 1);
        m_rows = rows;
        m_shown.resize(size_t(rows));
        endRemoveRows();
    }
}

void ChannelListModel::viewChanged(int row)
{
    // Notices arrive queued, so one may name a row that has been removed meanwhile; it is dropped.
    if (row >= 0 && row < m_rows)
        emit dataChanged(index(row, 0), index(row, Columns - 1));
}

bool ChannelListModel::refreshCounts()
{
    bool moved = false;
    for (int row = 0; row < m_rows; ++row) {
        const ChannelEngine::Counts now = m_engine.counts(row);
        ChannelEngine::Counts &shown = m_shown[size_t(row)];
        // Tests for a difference, not growth, so a counter that fell back is repainted too.
        if (now.bytesIn == shown.bytesIn && now.bytesOut == shown.bytesOut)
            continue;
        shown = now;
        moved = true;
        // data() reads the engine again and may paint newer counts than those kept here; the next
        // look then repaints the row.
        emit dataChanged(index(row, InColumn), index(row, OutColumn));
    }
    return moved;
}

int ChannelListModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a cell, and cells of a table have no children.
    return parent.isValid() ? 0 : m_rows;
}

int ChannelListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : Columns;
}

QVariant ChannelListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows)
        return {};
    // Relies on the two traffic columns standing last in Column.
    if (role == Qt::TextAlignmentRole && index.column() >= InColumn)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::AccessibleTextRole)
        return {};
    const int row = index.row();
    switch (Column(index.column())) {
    case NameColumn:
        return m_engine.view(row).comName;
    case RoleColumn:
        return m_engine.view(row).server ? QStringLiteral("Сервер") : QStringLiteral("Клиент");
    case FarEndColumn:
        return m_engine.view(row).farEnd;
    case StateColumn: {
        // Taken once, so the test and the text describe the same view.
        const ChannelView view = m_engine.view(row);
        // A disabled channel whose port still exists shows its real state, not "Выключен".
        return view.enabled || view.portCreated ? ChannelStateText(view)
                                                : QStringLiteral("Выключен");
    }
    case InColumn:
        return TrafficText(m_engine.counts(row).bytesIn);
    case OutColumn:
        return TrafficText(m_engine.counts(row).bytesOut);
    case Columns:
        break;
    }
    return {};
}

QVariant ChannelListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers come from the base class, which numbers them from 1.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (Column(section)) {
    case NameColumn:
        return QStringLiteral("Порт");
    case RoleColumn:
        return QStringLiteral("Роль");
    case FarEndColumn:
        return QStringLiteral("Удалённая сторона");
    case StateColumn:
        return QStringLiteral("Состояние");
    case InColumn:
        return QStringLiteral("Вх.");
    case OutColumn:
        return QStringLiteral("Исх.");
    case Columns:
        break;
    }
    return {};
}
