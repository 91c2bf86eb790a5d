/*
 * Searches the item tree and the accessibility tree depth first, parents before children, so the
 * first match in child order wins. Null roots and nodes are accepted and count as nothing found.
 * isQmlWarning() is the default filter of MessageRecorder.
 */
#include "support/quick_items.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace talvex::test {

QQuickItem *findItem(QQuickItem *root, const QString &name, const QString &text) {
    if (!root)
        return nullptr;
    // A null TEXT matches by name alone, while an empty but non-null one matches only where the
    // text is empty or the item has no such property.
    if (root->objectName() == name && (text.isNull() || root->property("text").toString() == text))
        return root;
    const QList<QQuickItem *> children = root->childItems();
    for (QQuickItem *child : children) {
        if (QQuickItem *found = findItem(child, name, text))
            return found;
    }
    return nullptr;
}

int countItems(QQuickItem *root, const QString &name) {
    if (!root)
        return 0;
    int count = root->objectName() == name ? 1 : 0;
    const QList<QQuickItem *> children = root->childItems();
    for (QQuickItem *child : children)
        count += countItems(child, name);
    return count;
}

// Goes down one level at a time to the topmost visible child under the point and returns the last
// item reached. ROOT itself is not tested, so it comes back even for a point outside it. A child
// that extends beyond its parent is found only where the parent contains the point too.
QQuickItem *topmostItemAt(QQuickItem *root, QPointF scenePoint) {
    QQuickItem *current = root;
    while (current) {
        // Children in the order they are drawn: by z, then as they were created.
        QList<QQuickItem *> children = current->childItems();
        // The sort has to be stable to keep the creation order among equal z. Children A, B, C
        // with z 0, 1, 0 become A, C, B, and the loop below tries B, then C, then A.
        std::stable_sort(children.begin(), children.end(),
                         [](const QQuickItem *a, const QQuickItem *b) { return a->z() < b->z(); });
        QQuickItem *top = nullptr;
        for (auto child = children.crbegin(); child != children.crend() && !top; ++child) {
            if ((*child)->isVisible() && (*child)->contains((*child)->mapFromScene(scenePoint)))
                top = *child;
        }
        if (!top)
            return current;
        current = top;
    }
    return root;
}

// An item counts as inside itself.
bool isInside(const QQuickItem *item, const QQuickItem *ancestor) {
    for (const QQuickItem *at = item; at; at = at->parentItem()) {
        if (at == ancestor)
            return true;
    }
    return false;
}

void collectAccessible(QAccessibleInterface *node, QList<std::pair<QAccessible::Role, QString>> &out) {
    if (!node)
        return;
    // An invisible node is left out, but its children are still visited.
    if (!node->state().invisible)
        out.append({node->role(), node->text(QAccessible::Name)});
    for (int i = 0; i < node->childCount(); ++i)
        collectAccessible(node->child(i), out);
}

QAccessibleInterface *findAccessibleButton(QAccessibleInterface *node, const QString &name) {
    if (!node)
        return nullptr;
    // Visibility plays no part here, so a hidden button can be returned as well.
    if (node->role() == QAccessible::Button && node->text(QAccessible::Name) == name)
        return node;
    for (int i = 0; i < node->childCount(); ++i) {
        if (QAccessibleInterface *found = findAccessibleButton(node->child(i), name))
            return found;
    }
    return nullptr;
}

QString accessibleName(QQuickItem *target) {
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(target);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

// True means that the node offers actions and the press was sent, not that the press had an
// effect.
bool pressAccessibly(QAccessibleInterface *node) {
    if (!node || !node->actionInterface())
        return false;
    node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    return true;
}

bool pressAccessibly(QQuickItem *target) {
    return pressAccessibly(QAccessible::queryAccessibleInterface(target));
}

bool isQmlWarning(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (type == QtDebugMsg || type == QtInfoMsg)
        return false;
    const QByteArray category(context.category ? context.category : "");
    // The message text counts too: one in the category "default" that mentions "Host.qml" is kept.
    return category.startsWith("qml") || category.startsWith("js") || category.startsWith("qt.qml") ||
           category.startsWith("qt.quick") || message.contains(u".qml"_s);
}

} // namespace talvex::test
