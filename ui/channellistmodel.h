#pragma once

#include "engine/channelengine.h"

#include <QAbstractTableModel>

#include <vector>

class ChannelEngine;

// The rows of the channel list: one a channel, read from what the engine publishes for any
// thread (ChannelEngine::view and counts), so painting the list never wakes the engine. It
// keeps only the number of rows and, for the indication's tick, the counts it last showed.
class ChannelListModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { NameColumn, RoleColumn, FarEndColumn, StateColumn, InColumn, OutColumn, Columns };

    explicit ChannelListModel(ChannelEngine &engine, QObject *parent = nullptr);

    // The number of channels the engine has now (rows added or removed at the end).
    void setRows(int rows);
    // A view of channel row changed: its row is painted again.
    void viewChanged(int row);
    // Looks at every channel's counters; the rows whose counts moved since the last look are
    // painted again. True when any moved.
    bool refreshCounts();

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    ChannelEngine &m_engine;
    int m_rows = 0;
    std::vector<ChannelEngine::Counts> m_shown; // by row
};
