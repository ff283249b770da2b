// The closed sets of input events and filters, and the Input op that makes a
// tag a receiver for the current clip area.
//
// Events, filters and commands are variants over the plain value types of
// the pointer, key and transfer packages: the router routes exactly these.
#pragma once

#include <variant>

#include "ruvo/io/event/tag.h"
#include "ruvo/io/key/key.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/io/transfer/transfer.h"
#include "ruvo/op/op.h"

namespace ruvo::event {

using Event = std::variant<pointer::Event, key::Event, key::FocusEvent, key::EditEvent, key::SnippetEvent,
                           key::SelectionEvent, transfer::InitiateEvent, transfer::RequestEvent,
                           transfer::CancelEvent, transfer::DataEvent>;

using Filter = std::variant<pointer::Filter, key::Filter, key::FocusFilter, transfer::SourceFilter,
                            transfer::TargetFilter>;

// Records an Input op: `tag` receives the events of the current clip area.
void Op(op::Ops& o, Tag tag);

}  // namespace ruvo::event
