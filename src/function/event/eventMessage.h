// The text of an event: its time and its message.
#pragma once

#include <qxapi/event.h>

namespace qx {

// Writes the time text of @event into @time (64 bytes with the NUL).
void fill_event_time(const Event& event, char (&time)[64]);
// Writes the message text of @event into @msg (at most 127 characters and the NUL).
void fill_event_message(const Event& event, char (&msg)[128]);
// Identity, time and message of @event into @message.
void fillEventMessage(const Event& event, Event_Message& message);

}  // namespace qx
