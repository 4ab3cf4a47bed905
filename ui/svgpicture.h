#pragma once

#include <QString>
#include <QWidget>

class QSvgRenderer;

// A picture drawn from an SVG file at paint time, so it stays sharp at any scale factor.
// The drawing keeps its aspect ratio and is centred in the widget.
class SvgPicture : public QWidget
{
    Q_OBJECT
public:
    explicit SvgPicture(QWidget *parent = nullptr);

    // Loads the drawing (a resource path such as ":/images/direct.svg"); false when it
    // cannot be read, and the widget then stays empty.
    bool load(const QString &fileName);
    QString fileName() const { return m_fileName; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QSvgRenderer *m_renderer = nullptr;
    QString m_fileName;
};
