// The tracing facility in one include: levels, fields, secrets, spans and
// guards, task contexts and events. The executor adapter lives in
// span_executor.hpp (it pulls in Asio) and the subscriber in subscriber.hpp.
#pragma once

#include "platform/trace/context.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "platform/trace/level.hpp"
#include "platform/trace/secret.hpp"
#include "platform/trace/span.hpp"
