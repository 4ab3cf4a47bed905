/*
 * Hands the file name to one QSvgRenderer child and draws through it: load schedules a repaint,
 * and paintEvent draws nothing while the renderer has no valid drawing.
 */
#include "ui/svgpicture.h"

#include <QPainter>
#include <QSvgRenderer>

SvgPicture::SvgPicture(QWidget *parent) : QWidget(parent), m_renderer(new QSvgRenderer(this))
{
    m_renderer->setAspectRatioMode(Qt::KeepAspectRatio);
}

bool SvgPicture::load(const QString &fileName)
{
    m_fileName = fileName;
    const bool ok = m_renderer->load(fileName);
    update();
    return ok;
}

void SvgPicture::paintEvent(QPaintEvent *)
{
    if (!m_renderer->isValid())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    m_renderer->render(&painter, rect());
}
