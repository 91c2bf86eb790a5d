#pragma once

// Looking into a Qt Quick scene as a test does: items by object name, the accessibility tree
// a screen reader walks, and telling the QML engine's warnings apart from the rest of the log.

#include <QAccessible>
#include <QList>
#include <QQuickItem>
#include <QString>
#include <QtGlobal>

#include <utility>

namespace talvex::test {

// The first item under ROOT (itself included) named NAME whose "text", when given, is TEXT.
QQuickItem *findItem(QQuickItem *root, const QString &name, const QString &text = {});

// How many items under ROOT (itself included) are named NAME.
int countItems(QQuickItem *root, const QString &name);

// The item drawn on top at SCENE_POINT under ROOT: at each level the visible child that is
// stacked highest there (QQuickItem::childAt), down to the last one. ROOT when no child is
// there.
QQuickItem *topmostItemAt(QQuickItem *root, QPointF scenePoint);

// Whether ITEM is ANCESTOR or lies inside it.
bool isInside(const QQuickItem *item, const QQuickItem *ancestor);

// The role and name of every visible accessible node under NODE (itself included), in tree order.
void collectAccessible(QAccessibleInterface *node, QList<std::pair<QAccessible::Role, QString>> &out);

// The first accessible button under NODE (itself included) named NAME, or null.
QAccessibleInterface *findAccessibleButton(QAccessibleInterface *node, const QString &name);

// The accessible name of TARGET, empty when it has none.
QString accessibleName(QQuickItem *target);

// The accessibility Press action on NODE, as a screen reader sends it; false when NODE is null
// or has no actions.
bool pressAccessibly(QAccessibleInterface *node);
bool pressAccessibly(QQuickItem *target);

// Whether a logged message is a warning or error of the QML engine or of Qt Quick (binding
// errors, unknown properties, ...): its category is one of theirs or it names a .qml file.
bool isQmlWarning(QtMsgType type, const QMessageLogContext &context, const QString &message);

} // namespace talvex::test
