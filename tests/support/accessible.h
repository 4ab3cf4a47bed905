#pragma once

// What a screen reader gets of a widget, read in-process through Qt's accessibility
// interfaces (the ones the AT-SPI bridge serves). Qt's change notices are not seen here: they
// flow only while a bridge has turned accessibility on, which no public call does offscreen.
// Header only: every program that includes it links Qt Gui through its widgets.

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QObject>
#include <QString>
#include <QStringList>

inline QAccessibleInterface *accessibleOf(QObject *object)
{
    return QAccessible::queryAccessibleInterface(object);
}

// What a screen reader reads for the object: an edit's value, anything else's name.
inline QString readableText(QObject *object)
{
    QAccessibleInterface *a = accessibleOf(object);
    if (!a)
        return QStringLiteral("<no accessible interface>");
    return a->role() == QAccessible::EditableText ? a->text(QAccessible::Value)
                                                  : a->text(QAccessible::Name);
}

// What tells the listener what the object is: its description, or else the names of the
// labels it is labelled by (a buddy), joined by "|".
inline QString whatItIs(QObject *object)
{
    QAccessibleInterface *a = accessibleOf(object);
    if (!a)
        return QStringLiteral("<no accessible interface>");
    if (const QString description = a->text(QAccessible::Description); !description.isEmpty())
        return description;
    QStringList labels;
    for (const auto &[label, relation] : a->relations(QAccessible::Label))
        labels.append(label->text(QAccessible::Name));
    return labels.join(QLatin1Char('|'));
}

// The lines of a list, or the first column of a table, as a screen reader reads them.
inline QStringList accessibleLines(QObject *view)
{
    QStringList lines;
    QAccessibleInterface *a = accessibleOf(view);
    QAccessibleTableInterface *table = a ? a->tableInterface() : nullptr;
    if (!table)
        return {QStringLiteral("<not a table>")};
    // With a bridge listening, Qt drops the view's cached cells at each change of its rows;
    // here nobody listens, so drop them as it would.
    QAccessibleTableModelChangeEvent reset(view, QAccessibleTableModelChangeEvent::ModelReset);
    table->modelChange(&reset);
    for (int row = 0; row < table->rowCount(); ++row) {
        QAccessibleInterface *cell = table->cellAt(row, 0);
        lines.append(cell ? cell->text(QAccessible::Name) : QStringLiteral("<no cell>"));
    }
    return lines;
}

// The object's accessible actions, as assistive technology lists them.
inline QStringList accessibleActions(QObject *object)
{
    QAccessibleInterface *a = accessibleOf(object);
    QAccessibleActionInterface *actions = a ? a->actionInterface() : nullptr;
    return actions ? actions->actionNames() : QStringList();
}

// Runs the accessible action as assistive technology does; false when it is not offered.
inline bool doAccessibleAction(QObject *object, const QString &action)
{
    if (!accessibleActions(object).contains(action))
        return false;
    accessibleOf(object)->actionInterface()->doAction(action);
    return true;
}
