#pragma once

// How the QML singletons of the Talvex module reach the objects the application built.
// The composition root hands each object to the engine with provideToQml(); the type's
// create() then answers that object, keeping C++ ownership. Nothing is global: each engine
// carries its own objects, so a test can build an engine over its own instances.

#include <QJSEngine>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QVariant>

Q_DECLARE_LOGGING_CATEGORY(lcQmlTypes)

namespace talvex {

namespace detail {
// The engine's dynamic property that holds the object of singleton type T.
template <typename T> QByteArray singletonProperty() {
    return QByteArrayLiteral("_talvex_singleton_") + T::staticMetaObject.className();
}
} // namespace detail

// Makes OBJECT the instance QML sees for its type on ENGINE. OBJECT must outlive the
// engine's use of it; the engine never deletes it.
template <typename T> void provideToQml(QQmlEngine &engine, T &object) {
    QJSEngine::setObjectOwnership(&object, QJSEngine::CppOwnership);
    engine.setProperty(detail::singletonProperty<T>().constData(), QVariant::fromValue<QObject *>(&object));
}

// The object given to provideToQml for T on ENGINE; null (and a logged error, which makes
// the QML import fail visibly) when the application gave none.
template <typename T> T *providedSingleton(QQmlEngine *engine) {
    T *object =
        engine ? qobject_cast<T *>(
                     engine->property(detail::singletonProperty<T>().constData()).template value<QObject *>())
               : nullptr;
    if (!object) {
        qCCritical(lcQmlTypes) << "no" << T::staticMetaObject.className()
                               << "was provided to this QML engine";
        return nullptr;
    }
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

} // namespace talvex
