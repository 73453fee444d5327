"""Scripted behaviour of a fake site, given as data.

A rule is a dict {"match": {...}, "action": NAME, "params": {...}}:

match (all optional):
  "on"       "message" (default): a received document; "connect": the session is up
             (after the TLS handshake), for events pushed at a time.
  "element"  root element of the document ("*" or absent: any document, also one that
             is not well-formed XML).
  "attrs"    {name: text}: attributes the document must carry with these values.
  "child"    {element: {name: text}}: a child element the document must carry, with these
             attribute values ({"pp": {"roaming": "RoamingInit"}}: a SetPP with that state).
  "nth"      n or [n, ...]: only the n-th matching document (counted from 1, over the
             site's life since the rule was set).
  "times"    the rule fires at most this often.

Every rule that matches applies, in list order, to one outcome: the unscripted answer
first, then what each action makes of it. The actions and their params:

  delay      {"seconds": s}: the answer leaves s seconds after the request came.
  hold       {"until": "GetSARI"}: the answer (and its events) leaves only after the
             answer to the session's next document of that element: answers out of order.
  drop       {}: no answer.
  error      {"code": "EAuth", "text": ..., "info": ...}: the answer is a refusal
             (head only) with that error code name (default "EFailed").
  wrong_seq  {"seq": text}: the answer carries this "seq" (default: the request's + 1000).
  no_seq     {}: the answer carries no "seq".
  element    {"name": "SubscribeResp"}: the answer's element gets another name.
  attrs      {name: text or None}: sets (in front of "seq") or removes attributes.
  answer     {"element": ..., "attrs": ..., "children": [...], "seq": true}: another
             answer document; "seq" false leaves the request's "seq" off.
  malformed  {"text": ...}: sends text that is not well-formed XML (default: the answer
             cut before its end).
  raw        {"text": ..., "nul": true}: sends this text instead of the answer, with or
             without its NUL.
  event      {"element": "EventX", "attrs": {...}, "children": [...], "delay": s,
             "before": false}: pushes an event document ("cvnId" first unless given), at
             the answer's time or s seconds after the request (or the connect).
  pp_event   {"pp": {name: text}, "copy": {name: request's name}, "delay": s}: the site
             reports on the device the request names (a create: the device it made) with an
             EventPPCnf: its "ppn" (and the request's "ppnSec") and these attributes, e.g.
             the roaming state a move asks of it ({"roaming": "RoamingAck", "cvnId":
             "0A0B0C02", "cvnIdAck": ...}); "copy" takes attributes from the request's
             device part ({"cvnIdAck": "cvnId"}: the site the request names), so that one
             rule answers every handset's move.
  close      {"answer": false, "delay": s}: ends the session after everything else (or
             after s seconds); without "answer": true the answer is dropped.
  flood      {"seconds": s, "text": ..., "from": n, "size": n, "batch": n}: after the
             answer, the session sends frames back to back for s seconds (as fast as HVN
             takes them): the text, in which "{n}" counts up from `from` (default 1; a
             forged "seq"), or
             without a text a frame of `size` bytes that is not XML. Frames are counted
             (`Session.flood_frames`), not recorded.
"""
import time

from .answers import refusal
from .xmldoc import Elem, render, to_wire

MATCH_KEYS = {"on", "element", "attrs", "child", "nth", "times"}
TRIGGERS = ("message", "connect")


def event_elem(config, data):
    """An event document from its plain form, with "cvnId" as its first attribute."""
    elem = Elem.from_data(data)
    if "cvnId" not in elem.attrs and data.get("head", True):
        elem.attrs = {"cvnId": str(config.cvn_id), **elem.attrs}
    return elem


class Outcome:
    """What the site does about one document (or one connect): timed sends and a close."""

    def __init__(self, config, req, answer):
        self.config = config
        self.req = req
        self.answer = answer
        self.text = None  # bytes that replace the printed answer
        self.nul = True
        self.delay = 0.0
        self.events = []  # (seconds or None, before, bytes)
        self.close_at = None  # None: no close; "end": after the rest; else seconds
        self.flood = None  # the flood's params, started after the steps
        self.hold_until = None  # element after whose answer the steps leave

    def steps(self):
        """[(seconds, kind, bytes)] in the order they happen; kind "send", "raw" or "close"."""
        steps = []
        if self.text is not None:
            steps.append((self.delay, 1, "send" if self.nul else "raw", self.text))
        elif self.answer is not None:
            steps.append((self.delay, 1, "send", to_wire(self.answer)))
        for at, before, data in self.events:
            steps.append((self.delay if at is None else at, 0 if before else 2, "send", data))
        if self.close_at is not None:
            last = max([s[0] for s in steps], default=0.0)
            steps.append((last if self.close_at == "end" else self.close_at, 3, "close", b""))
        steps.sort(key=lambda s: (s[0], s[1]))
        return [(at, kind, data) for at, _, kind, data in steps]


def _seq_default(req):
    seq = req.get("seq", "0") if req else "0"
    return str(int(seq) + 1000) if seq.isdigit() else "1000"


def _set_seq(answer, value):
    answer.attrs.pop("seq", None)
    if value is not None:
        answer.attrs["seq"] = str(value)


def _delay(o, p):
    o.delay += float(p.get("seconds", 0))


def _hold(o, p):
    o.hold_until = p["until"]


def _drop(o, p):
    o.answer = None
    o.text = None


def _error(o, p):
    if o.req is not None:
        o.answer = refusal(o.config, o.req, p.get("code", "EFailed"), p.get("text"),
                           p.get("info"), name=o.answer.name if o.answer else None)


def _wrong_seq(o, p):
    if o.answer is not None:
        _set_seq(o.answer, p.get("seq", _seq_default(o.req)))


def _no_seq(o, p):
    if o.answer is not None:
        _set_seq(o.answer, None)


def _element(o, p):
    if o.answer is not None:
        o.answer.name = p["name"]


def _attrs(o, p):
    if o.answer is None:
        return
    for key, value in p.items():
        if value is None:
            o.answer.attrs.pop(key, None)
        else:
            o.answer.set_before_seq(key, str(value))


def _answer(o, p):
    o.answer = Elem.from_data(p)
    if p.get("seq", True) and o.req is not None and "seq" in o.req.attrs:
        _set_seq(o.answer, o.req.attrs["seq"])


def _malformed(o, p):
    text = p.get("text")
    if text is None:
        base = render(o.answer) if o.answer is not None else "<Broken />\n"
        text = base.rstrip("\n")[:-2]
    o.text = text.encode("utf-8")
    o.nul = True


def _raw(o, p):
    o.text = p["text"].encode("utf-8")
    o.nul = bool(p.get("nul", True))


def _event(o, p):
    at = p.get("delay")
    o.events.append((None if at is None else float(at), bool(p.get("before", False)),
                     to_wire(event_elem(o.config, p))))


def _device_ids(o):
    """The ppn of the device the answer (a create's) or else the request names, and the
    request's ppnSec; None when neither names one."""
    for doc in (o.answer, o.req):
        pp = doc.child("pp") if doc is not None else None
        if pp is not None and pp.get("ppn") not in (None, "0"):
            sec = o.req.child("pp").get("ppnSec") if o.req and o.req.child("pp") else None
            return pp.get("ppn"), sec
    return None, None


def _pp_event(o, p):
    ppn, sec = _device_ids(o)
    if ppn is None:
        return
    attrs = {"ppn": ppn, **({"ppnSec": sec} if sec else {})}
    attrs.update({k: str(v) for k, v in (p.get("pp") or {}).items()})
    asked = o.req.child("pp") if o.req is not None else None
    for name, source in (p.get("copy") or {}).items():
        if asked is not None and asked.get(source) is not None:
            attrs[name] = asked.get(source)
    _event(o, {"element": "EventPPCnf", "children": [{"element": "pp", "attrs": attrs}],
               "delay": p.get("delay")})


def _close(o, p):
    o.close_at = float(p["delay"]) if "delay" in p else "end"
    if not p.get("answer", False):
        _drop(o, p)


def _flood(o, p):
    o.flood = dict(p)


ACTIONS = {
    "delay": _delay,
    "hold": _hold,
    "drop": _drop,
    "error": _error,
    "wrong_seq": _wrong_seq,
    "no_seq": _no_seq,
    "element": _element,
    "attrs": _attrs,
    "answer": _answer,
    "malformed": _malformed,
    "raw": _raw,
    "event": _event,
    "pp_event": _pp_event,
    "close": _close,
    "flood": _flood,
}


def _has_child(req, name, attrs):
    child = req.child(name)
    return child is not None and all(child.get(k) == v for k, v in attrs.items())


class Rule:
    """One scripted rule; counts the documents it matched and how often it fired."""

    def __init__(self, data):
        match = dict(data.get("match") or {})
        unknown = set(match) - MATCH_KEYS
        if unknown:
            raise ValueError("unknown match key(s): %s" % ", ".join(sorted(unknown)))
        if data.get("action") not in ACTIONS:
            raise ValueError("unknown action %r; known: %s"
                             % (data.get("action"), ", ".join(ACTIONS)))
        self.on = match.get("on", "message")
        if self.on not in TRIGGERS:
            raise ValueError("match on %r; known: %s" % (self.on, ", ".join(TRIGGERS)))
        self.element = match.get("element", "*")
        self.attrs = {k: str(v) for k, v in (match.get("attrs") or {}).items()}
        self.child = {name: {k: str(v) for k, v in attrs.items()}
                      for name, attrs in (match.get("child") or {}).items()}
        nth = match.get("nth")
        self.nth = None if nth is None else set(nth if isinstance(nth, list) else [nth])
        self.times = match.get("times")
        self.action = data["action"]
        self.params = dict(data.get("params") or {})
        self.data = data
        self.seen = 0
        self.fired = 0

    def fires(self, on, req):
        """Whether the rule applies to this document (or connect); counts it."""
        if on != self.on:
            return False
        if self.element != "*" and (req is None or req.name != self.element):
            return False
        if self.attrs and (req is None or any(req.get(k) != v for k, v in self.attrs.items())):
            return False
        if self.child and (req is None or not all(_has_child(req, n, a)
                                                  for n, a in self.child.items())):
            return False
        self.seen += 1
        if self.nth is not None and self.seen not in self.nth:
            return False
        if self.times is not None and self.fired >= self.times:
            return False
        self.fired += 1
        return True

    def apply(self, outcome):
        ACTIONS[self.action](outcome, self.params)


def rules_from_data(items):
    return [item if isinstance(item, Rule) else Rule(item) for item in items or ()]


class Steps:
    """A scripted run of steps, one after the other (loop thread only):

      {"emit": {event}, "after": s}    pushes the event (the plain form of the "event"
                                       action) s seconds after the previous step ended
                                       (the first: after the session came up).
      {"expect": {match}, "within": s, "then": [{"action": ..., "params": ...}, ...]}
                                       waits up to s seconds (default 10) for a document
                                       matching like a rule's "match"; that document's
                                       outcome gets the actions (none: the plain answer),
                                       e.g. delay, drop, close or pp_event.

    A step whose bound passes ends the run: `failed` names it and later steps do not run.
    `done` lists the steps carried out, each as (index, seconds since the run started)."""

    def __init__(self, items):
        self.items = []
        for n, item in enumerate(items or (), 1):
            if ("emit" in item) == ("expect" in item):
                raise ValueError("step %d: one of \"emit\" or \"expect\"" % n)
            then = [Rule({"action": a["action"], "params": a.get("params")})
                    for a in item.get("then", ())] if "expect" in item else []
            match = Rule({"match": item["expect"], "action": "delay"}) if "expect" in item else None
            self.items.append((item, match, then))
        self.index = 0
        self.failed = None
        self.done = []
        self.started = None
        self.waiting = False  # the current step's timer is running

    @property
    def finished(self):
        return self.failed is not None or self.index >= len(self.items)

    def start(self, site, now):
        """Starts the run (once, when a session comes up)."""
        if self.started is None:
            self.started = now
            self._arm(site, now)

    def _arm(self, site, now):
        if self.finished or self.waiting:
            return
        item, _, _ = self.items[self.index]
        index = self.index
        self.waiting = True
        if "emit" in item:
            site.loop.later(float(item.get("after", 0)), lambda: self._emit(site, index))
        else:
            site.loop.later(float(item.get("within", 10)), lambda: self._expire(site, index))

    def _next(self, site, now):
        self.done.append((self.index, now - self.started))
        self.index += 1
        self.waiting = False
        self._arm(site, now)

    def _emit(self, site, index):
        if index != self.index or self.finished:
            return
        live = site._live(None)
        for session in live:
            site._step(session, "send", to_wire(event_elem(site.config, self.items[index][0]["emit"])))
        if not live:
            self.failed = "step %d: no live session to emit on" % (index + 1)
        else:
            self._next(site, time.monotonic())
        site._changed()

    def _expire(self, site, index):
        if index == self.index and not self.finished:
            item = self.items[index][0]
            self.failed = "step %d: no %s within %ss" % (
                index + 1, item["expect"].get("element", "document"), item.get("within", 10))
            site._changed()

    def take(self, site, on, req):
        """The actions of the current step when this document (or connect) is what it
        waits for, the step then done; else []."""
        if self.finished or self.started is None:
            return []
        _, match, then = self.items[self.index]
        if match is None or not match.fires(on, req):
            return []
        self._next(site, time.monotonic())
        site._changed()
        return then
