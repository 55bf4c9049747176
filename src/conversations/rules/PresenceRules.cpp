/*
 * Reads the attendant's availability from a profile object and turns a wanted availability into
 * the POSTs that set it. A status is an integer from 0 to 2, and its box item is that number plus
 * one.
 */
#include "PresenceRules.h"

#include "ChatText.h"

#include <QJsonValue>
#include <QVariant>

namespace kalto::linux_app {

std::optional<Presence> presenceFromProfile(const QJsonObject& data, const QString& chatUserId) {
    // The id is compared as text; a profile for another user gives no presence at all.
    if (chatText(data, {QStringLiteral("id")}) != chatUserId)
        return std::nullopt;
    const QJsonObject support = data.value(QLatin1String("enterprise"))
                                    .toObject()
                                    .value(QLatin1String("plan"))
                                    .toObject()
                                    .value(QLatin1String("support"))
                                    .toObject();
    Presence presence;
    // Only a JSON true counts; a missing key or the string "true" does not.
    presence.isAttendant = support.value(QLatin1String("is_attendant")) == QJsonValue(true);
    // A missing or non-numeric status becomes 0 here, which reads as available, not -1.
    presence.attendantStatus = support.value(QLatin1String("attendant_status")).toVariant().toInt();
    return presence;
}

int presenceItemIndex(int status) {
    return status >= 0 && status <= 2 ? status + 1 : 0;
}

QList<PresencePost> presenceChange(const Presence& confirmed, int wanted, bool socketRejected,
                                   bool actionBusy) {
    if (!confirmed.isAttendant || wanted < 0 || wanted > 2 || wanted == confirmed.attendantStatus ||
        socketRejected || actionBusy)
        return {};
    const QJsonObject body{{QStringLiteral("status"), wanted}};
    const PresencePost setStatus{QStringLiteral("/supports/user/set-status"), body};
    // Going to status 0 posts to /user/change-status first and to set-status second; any other
    // status sends set-status alone.
    if (wanted == 0)
        return {PresencePost{QStringLiteral("/user/change-status"), body}, setStatus};
    return {setStatus};
}

QString presenceConfirmedText() {
    return QStringLiteral("Disponibilidade confirmada. Atualizando…");
}

} // namespace kalto::linux_app
