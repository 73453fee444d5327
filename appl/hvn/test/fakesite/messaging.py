"""Text messages, routed messages and application data channels of one fake site: the
messages the site holds, its data channels, and the answers to the messaging requests as
table rows.

A site keeps every "msg" it is sent, as received, until a DeleteMessage or CancelMessage
names it by "sendTime", "id" and "toAddr". After answering a SendMessage it reports the
message's progress (SiteConfig.message_progress, "Delivered" unless set to None). With
SiteConfig.echo on, the receiver hands every message back unchanged as EventMessageSend and
the application behind every data channel sends back each piece of data it gets as
EventApplicationDataChannel, so that texts make a round trip through the site."""
import threading
from dataclasses import dataclass, field

from .handsets import SiteError, _number
from .xmldoc import Elem

# Attributes that name a message to withdraw.
MESSAGE_KEY = ("sendTime", "id", "toAddr")

# The inner elements a routed answer or event may carry.
ROUTED_RESPONSES = ("SendMessageResp", "DeleteMessageResp", "CancelMessageResp")
ROUTED_EVENTS = ("EventMessageQueueEmpty", "EventMessageProgress", "EventMessageConfirmation",
                 "EventMessageSend")


@dataclass
class Reply:
    """What a messaging request gives: the answer's own attributes and children, and the
    events that follow the answer ("cvnId" is put in front of each)."""
    attrs: dict = None
    children: list = field(default_factory=list)
    events: list = field(default_factory=list)


def request_to_hvn(kind, seq, attrs=None, msg=None):
    """The plain form (for push) of an EventRequestToHVN: one "SendMessage", "DeleteMessage"
    or "CancelMessage" with the site's "seq" for it (None: none) and its attributes; msg: the
    attributes of a SendMessage's "msg" (None: no "msg")."""
    inner = dict(attrs or {})
    if seq is not None:
        inner["seq"] = seq
    children = [] if msg is None else [{"element": "msg", "attrs": msg}]
    return {"element": "EventRequestToHVN",
            "children": [{"element": "request",
                          "children": [{"element": kind, "attrs": inner, "children": children}]}]}


def _copy(elem):
    return Elem(elem.name, dict(elem.attrs), [_copy(c) for c in elem.children], elem.text)


def _present(attrs, names):
    return {n: attrs[n] for n in names if n in attrs}


class Mailbox:
    """The stored messages and the data channels of one site; safe to use from the test
    thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.messages = []  # "msg" elements in arrival order
        self.channels = {}  # channel id -> {"applName": text, "subscribed": bool}
        self.next_channel = 1

    def snapshot(self):
        with self.lock:
            return {"messages": [m.to_data() for m in self.messages],
                    "channels": [dict(c, channelId=k) for k, c in sorted(self.channels.items())]}

    # Text messages.

    def send(self, config, req):
        msg = req.child("msg")
        if msg is None:
            raise SiteError("EMissing", "no msg element")
        with self.lock:
            self.messages.append(_copy(msg))
        events = []
        if config.message_progress is not None:
            attrs = _present(msg.attrs, MESSAGE_KEY)
            attrs["event"] = config.message_progress
            events.append(Elem("EventMessageProgress", attrs))
        if config.echo:
            attrs = _present(req.attrs, ("alwaysIndirect",))
            events.append(Elem("EventMessageSend", attrs, [_copy(msg)]))
        return Reply(events=events)

    def withdraw(self, config, req):
        """DeleteMessage and CancelMessage: the stored message with the same key goes."""
        key = tuple(req.get(n) for n in MESSAGE_KEY)
        with self.lock:
            for i, msg in enumerate(self.messages):
                if tuple(msg.get(n) for n in MESSAGE_KEY) == key:
                    del self.messages[i]
                    return Reply()
        raise SiteError("ENoEnt", "no message %s" % "/".join(str(k) for k in key))

    # Messages that HVN routes from another site.

    def routed_event(self, config, req):
        inner = req.child("event")
        if inner is None or not any(inner.child(n) for n in ROUTED_EVENTS):
            raise SiteError("EMissing", "no routed event")
        return Reply()

    def routed_response(self, config, req):
        """The inner answer must carry the "seq" of the request it answers."""
        inner = req.child("response")
        answer = None
        if inner is not None:
            answer = next((inner.child(n) for n in ROUTED_RESPONSES if inner.child(n)), None)
        if answer is None or "seq" not in answer.attrs:
            raise SiteError("EMissing", "no routed answer with its seq")
        return Reply()

    # Application data channels.

    def create_channel(self, config, req):
        with self.lock:
            channel = self.next_channel
            self.next_channel += 1
            self.channels[channel] = {"applName": req.get("applName"), "subscribed": False}
        return Reply(attrs={"channelId": channel, "connected": "1", "subscribed": "0"})

    def _channel(self, req):
        channel = _number(req.get("channelId"), "channelId")
        if channel not in self.channels:
            raise SiteError("ENoEnt", "channel %d does not exist" % channel)
        return channel

    def delete_channel(self, config, req):
        with self.lock:
            channel = self._channel(req)
            del self.channels[channel]
        return Reply(events=[Elem("EventApplicationDataChannelCnf",
                                  {"channelId": str(channel), "deleted": "1"})])

    def subscribe_channel(self, config, req):
        with self.lock:
            channel = self._channel(req)
            self.channels[channel]["subscribed"] = True
        return Reply(events=[Elem("EventApplicationDataChannelCnf",
                                  {"channelId": str(channel), "connected": "1",
                                   "subscribed": "1"})])

    def data(self, config, req):
        with self.lock:
            channel = self._channel(req)
        events = []
        if config.echo and "applData" in req.attrs:
            events.append(Elem("EventApplicationDataChannel",
                               {"channelId": str(channel), "applData": req.get("applData")}))
        return Reply(events=events)


# Request element -> the operation that gives its Reply.
MESSAGING_ROWS = {
    "SendMessage": Mailbox.send,
    "DeleteMessage": Mailbox.withdraw,
    "CancelMessage": Mailbox.withdraw,
    "RouteEventFromHVN": Mailbox.routed_event,
    "RouteResponseFromHVN": Mailbox.routed_response,
    "CreateApplicationDataChannel": Mailbox.create_channel,
    "DeleteApplicationDataChannel": Mailbox.delete_channel,
    "SubscribeApplicationDataChannel": Mailbox.subscribe_channel,
    "ApplicationDataChannel": Mailbox.data,
}
