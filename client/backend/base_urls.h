#pragma once

// The base URLs a request sequence tries, in order.
//
// The built-in list holds 20,005 URLs: four fixed ones, one derived from the local date and
// 2 x 10,000 numbered ones. The numbered URLs are produced on demand from their two host
// patterns, so building the list for every sequence costs microseconds, while at(i) and
// toList() give exactly the same order as a materialised list.

#include <QDate>
#include <QString>
#include <QStringList>

namespace talvex {

// The build's host settings of the built-in list.
struct BaseUrlSettings {
    QStringList fixedBaseUrls; // two https, then two http
    QString dateHostPrefix;    // "https://" + prefix + yyyymd + suffix
    QString dateHostSuffix;
    QString numberedHostA; // "%1" stands for N
    QString numberedHostB;

    static BaseUrlSettings fromBuild();
};

class BaseUrlList {
public:
    static constexpr qsizetype numberedCount = 10000;

    BaseUrlList() = default;
    explicit BaseUrlList(QStringList urls) : m_head(std::move(urls)) {}

    // The built-in list for the given local date.
    static BaseUrlList builtIn(const BaseUrlSettings &settings, QDate localDate);

    qsizetype size() const { return m_head.size() + (m_numbered ? 2 * numberedCount : 0); }
    bool isEmpty() const { return size() == 0; }
    QString at(qsizetype index) const;
    QStringList toList() const;

    // Puts urls before the current entries, or after them.
    void prepend(const QStringList &urls);
    void append(const BaseUrlList &other);
    // Drops every entry whose scheme is not "https" (the numbered ones always are).
    void keepHttpsOnly();

private:
    struct Pattern {
        QString before; // "https://" + the part of the pattern before "%1"
        QString after;
        QString make(qsizetype n) const { return before + QString::number(n) + after; }
    };
    static Pattern splitPattern(const QString &pattern);

    QStringList m_head;
    // The numbered block follows m_head; m_tail follows the numbered block.
    bool m_numbered = false;
    Pattern m_patternA;
    Pattern m_patternB;
    QStringList m_tail;
};

// "yyyymd": year, month and day in decimal without zero padding (2026-01-05 -> "202615").
QString dateHostPart(QDate date);

} // namespace talvex
