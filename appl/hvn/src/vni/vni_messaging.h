// The messaging requests: a text message to a handset, and withdrawing one. Their answers
// wait for the message routing task's result.
#pragma once

namespace Vni {

class Request;
void RequestSendMessage(Request& r);
void RequestDeleteMessage(Request& r);
void RequestCancelMessage(Request& r);

}  // namespace Vni
