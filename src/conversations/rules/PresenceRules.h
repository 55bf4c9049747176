#pragma once

// The attendant's availability, apart from the screen: reading it from the user's profile and
// planning the actions that change it. Pure; any thread.

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace kalto::linux_app {

// 0 available, 1 paused, 2 unavailable; -1 none confirmed yet.
struct Presence {
    bool isAttendant = false;
    int attendantStatus = -1;
};

// The availability in the "data" object of "/user/logged-user", or nothing when the profile is
// not the signed-in user's ("data"."id" must equal the chat user id exactly).
std::optional<Presence> presenceFromProfile(const QJsonObject& data, const QString& chatUserId);

// The item of the availability box showing `status`: "Disponibilidade…" 0, "Disponível" 1,
// "Em pausa" 2, "Indisponível" 3; an unknown status shows the first item.
int presenceItemIndex(int status);

struct PresencePost {
    QString path;
    QJsonObject body;
};

// The POSTs that change the availability to `wanted`, in order; each runs only after the previous
// one succeeded, and the last one's success confirms the change. Empty when nothing is to be
// sent: not an attendant, an unknown value, the confirmed value, a refused session or an action
// in flight.
QList<PresencePost> presenceChange(const Presence& confirmed, int wanted, bool socketRejected,
                                   bool actionBusy);

QString presenceConfirmedText(); // "Disponibilidade confirmada. Atualizando…"

} // namespace kalto::linux_app
