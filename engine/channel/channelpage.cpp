// The window's page as the channel sees it: what the page shows, made ready here, and the
// page's edits, taken as typed and parsed once. Which control shows which stored value, and how
// its text is read, comes from the table of stored values (ChannelValues): whole numbers by
// the standard conversion, Windows-1251 texts, and the two connection boxes meaning the
// converter's address and port or the serial number and secret word by the client kind.

#include "engine/channel/channel.h"
#include "engine/channel/clientside.h"
#include "engine/channel/serverside.h"
#include "engine/errors.h"
#include "engine/protocol/linkstatus.h"
#include "engine/settings/wholenumber.h"
#include "platform/ansicodec.h"
#include "platform/virtualport.h"

#include <type_traits>

namespace
{

// The row the page's control shows for the record (its client kind), or nullptr.
const ChannelValue *pageRow(QStringView control, const VcpChannel &c)
{
    for (const ChannelValue &v : ChannelValues)
        if (v.control && control == QLatin1StringView(v.control) && ShownFor(v, UsesRelay(c)))
            return &v;
    return nullptr;
}

// The row's value as the page shows it.
ChannelPage::Field pageField(const ChannelValue &v, const VcpChannel &c)
{
    ChannelPage::Field f;
    f.control = QLatin1StringView(v.control);
    f.byKind = SharesControl(v);
    WithField(v, c, [&](const auto &field) {
        using T = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<T, QString>)
            f.text = field;
        else if constexpr (std::is_same_v<T, QByteArray>)
            f.text = FromAnsi(field);
        else if constexpr (std::is_same_v<T, bool>)
            f.checked = field;
        else if (v.stored == StoredAs::UnsignedText)
            f.text = QString::number(uint32_t(int32_t(field)));
        else
            f.text = QString::number(int32_t(field));
    });
    return f;
}

} // namespace

QString Channel::portPath() const
{
    return m_port->PortCreated() ? m_port->portPath() : m_port->pathForName(m_settings.COMName);
}

ChannelPage Channel::page() const
{
    const VcpChannel &c = m_settings;
    ChannelPage p;
    p.server = IsServer(c);
    p.relay = UsesRelay(c);
    p.enabled = c.Enabled;
    p.portCreated = m_port->PortCreated();
    p.status = LinkStatusText(m_client->status()) + NotAppliedText(m_notApplied);
    p.farEndLine = ComPortLineText(m_client->farEndLine());
    p.bytesOut = m_bytesOut;
    p.bytesIn = m_bytesIn;
    p.portPath = portPath();
    p.peers = m_server->peerRows();
    p.refused = m_server->refusedCount();
    for (const ChannelValue &v : ChannelValues)
        if (v.control && ShownFor(v, p.relay))
            p.fields.append(pageField(v, c));
    return p;
}

// A running channel keeps the role and the client kind it started with: the page never starts
// or stops a channel, and a record that differed from what runs would show the user a channel
// that is not there.
void Channel::setMode(ChannelMode mode)
{
    if (m_port->PortCreated() && IsServer(mode) != IsServer(m_runningMode))
        throw LinvarError(QStringLiteral("Канал %1 работает: выключите его, чтобы сменить роль.")
                              .arg(m_settings.COMName));
    m_settings.Mode = mode;
    publish(); // the list shows the role and the far end
}

void Channel::setClientKind(ClientKind kind)
{
    if (m_port->PortCreated() && !IsServer(m_runningMode) &&
        UsesRelay(kind) != UsesRelay(m_runningKind))
        throw LinvarError(
            QStringLiteral("Канал %1 работает: выключите его, чтобы сменить тип соединения.")
                .arg(m_settings.COMName));
    m_settings.ClientType = kind;
    publish();
}

void Channel::setPageText(const QString &control, const QString &text)
{
    const ChannelValue *v = pageRow(control, m_settings);
    if (!v)
        throw LinvarError(QStringLiteral("На странице канала нет поля %1.").arg(control));
    // A text the channel's role could not use (a list of allowed peers with a bad entry) is
    // refused here, before it is stored; a value of the other role is not its business.
    const unsigned role = IsServer(m_settings) ? UsedByServer : UsedByClient;
    if (v->unusable && (v->use & role)) {
        if (const QString why = v->unusable(text); !why.isEmpty())
            throw LinvarError(
                QStringLiteral("Значение %1 не принято: %2").arg(QLatin1StringView(v->name), why));
    }
    const VcpChannel before = m_settings;
    WithField(*v, m_settings, [&](auto &field) {
        using T = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<T, QString>)
            field = v->maxChars > 0 ? CutText(text, v->maxChars) : text;
        else if constexpr (std::is_same_v<T, QByteArray>)
            field = ToAnsi(text);
        else if constexpr (std::is_same_v<T, bool>)
            field = ToWholeNumber(text) != 0;
        else
            field = T(ToWholeNumber(text));
    });
    // A value the user typed is no longer the file's unreadable one; a text that is still
    // the default it took (a switch-on takes the page as it stands) leaves it so.
    if (std::visit([&](auto member) { return before.*member != m_settings.*member; }, v->member))
        m_settings.Unread.remove(QLatin1StringView(v->name));
    if (before.DataBits != m_settings.DataBits || before.Parity != m_settings.Parity)
        m_client->tellStoredLine();
    publish(); // the list shows the far end
}

void Channel::setPageChecked(const QString &control, bool on)
{
    setPageText(control, on ? QStringLiteral("1") : QStringLiteral("0"));
}
