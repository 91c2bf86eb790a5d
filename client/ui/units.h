#pragma once

// Sizes of the views in design units. Every screen is laid out for a 1080 x 1920 design
// space; the window is a fixed 420 x 840, so one unit across is 420/1080 of a pixel and one
// unit down 840/1920. QML writes `Units.w(60)` for a width or x-offset of 60 units,
// `Units.h(120)` for a height or y-offset, and `Units.sp(48)` for a font size (scaled by the
// smaller factor so texts never outgrow their boxes).

#include <QObject>
#include <QtQmlIntegration>

namespace talvex {

class Units : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int designWidth READ designWidth CONSTANT)
    Q_PROPERTY(int designHeight READ designHeight CONSTANT)
    Q_PROPERTY(int windowWidth READ windowWidth CONSTANT)
    Q_PROPERTY(int windowHeight READ windowHeight CONSTANT)

public:
    static constexpr int kDesignWidth = 1080;
    static constexpr int kDesignHeight = 1920;
    static constexpr int kWindowWidth = 420;
    static constexpr int kWindowHeight = 840;

    using QObject::QObject;

    int designWidth() const { return kDesignWidth; }
    int designHeight() const { return kDesignHeight; }
    int windowWidth() const { return kWindowWidth; }
    int windowHeight() const { return kWindowHeight; }

    Q_INVOKABLE static qreal w(qreal units) { return units * kWindowWidth / kDesignWidth; }
    Q_INVOKABLE static qreal h(qreal units) { return units * kWindowHeight / kDesignHeight; }
    Q_INVOKABLE static qreal sp(qreal units) { return w(units) < h(units) ? w(units) : h(units); }
};

} // namespace talvex
