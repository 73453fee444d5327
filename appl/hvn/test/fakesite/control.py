"""Control channel of a fake-site process: a Unix stream socket that takes one JSON object
a line and answers one JSON object a line, {"ok": true, "result": ...} or {"ok": false,
"error": text}. Document bytes travel as text decoded as Latin-1, so that they come back
byte for byte.

Commands ("site" is a CVN identifier):
  {"cmd": "sites"}                                    the sites: cvn_id, address, port, tls
  {"cmd": "rules", "site": n, "rules": [...]}         replaces the site's rules
  {"cmd": "add_rules", "site": n, "rules": [...]}
  {"cmd": "push", "site": n, "event": {...}}          sends an event document
  {"cmd": "push_raw", "site": n, "text": t, "nul": b} sends bytes as they are
  {"cmd": "close", "site": n}                         ends the site's sessions
  {"cmd": "received", "site": n, "element": e, "since": i}
                                                      documents from index i on: index,
                                                      session, t, element, data
  {"cmd": "sent", "site": n, "element": e, "since": i}
                                                      what the site wrote from index i on:
                                                      index, session, t, element, data
  {"cmd": "wait", "site": n, "element": e, "count": c, "timeout": s}
                                                      waits until c documents (of element e)
                                                      have arrived; the first c, as received
  {"cmd": "sessions", "site": n}                      index, peer, up, closed, close reason,
                                                      flooding, frames flooded
  {"cmd": "wait_session", "site": n, "session": i, "up": b, "timeout": s}
                                                      waits until session i is up (b true) or
                                                      has ended (b false); its sessions entry
  {"cmd": "stream", "site": n, "session": i}          every byte session i received, NULs
                                                      included
  {"cmd": "handsets", "site": n}                      {"devices": [...], "users": [...],
                                                      "rooms": [...]}
  {"cmd": "mailbox", "site": n}                       {"messages": [...], "channels": [...]}
  {"cmd": "clock", "site": n, "now": s}               sets the site clock (seconds) that
                                                      stamps local edits; gives it back
  {"cmd": "edit", "site": n, "kind": k, "key": i, "attrs": {...}}
                                                      a local edit of record i of kind
                                                      "pp", "user" or "room"; the record
  {"cmd": "delete", "site": n, "kind": k, "key": i}   a local deletion
  {"cmd": "down", "site": n}                          the site goes away: it refuses new
                                                      connections and ends its sessions
  {"cmd": "up", "site": n}                            it takes connections again
  {"cmd": "quit"}                                     stops the process
"""
import json
import os
import socket
import threading

from .handsets import DEV, ROOM, USER


def _site(farm, req):
    try:
        return farm[int(req["site"])]
    except (KeyError, ValueError, TypeError):
        raise ValueError("no site %r" % req.get("site")) from None


def _received(farm, req):
    site = _site(farm, req)
    since = int(req.get("since", 0))
    with site.cv:
        docs = list(enumerate(site.documents))[since:]
    return [{"index": i, "session": r.session, "t": r.t, "element": r.element,
             "data": r.data.decode("latin-1")}
            for i, r in docs if req.get("element") in (None, r.element)]


def _sent(farm, req):
    site = _site(farm, req)
    since = int(req.get("since", 0))
    return [{"index": i, "session": r.session, "t": r.t, "element": r.element,
             "data": r.data.decode("latin-1")}
            for i, r in list(enumerate(site.sent_documents()))[since:]
            if req.get("element") in (None, r.element)]


def _wait(farm, req):
    site = _site(farm, req)
    count = int(req.get("count", 1))
    site.wait_received(req.get("element"), count=count, timeout=float(req.get("timeout", 20)))
    return _received(farm, {"site": req["site"], "element": req.get("element")})[:count]


def _session_data(s):
    return {"index": s.index, "peer": list(s.peer), "up": s.up_at is not None,
            "closed": not s.live, "close_reason": s.close_reason,
            "handshake_error": s.handshake_error, "flooding": s.flood is not None,
            "flood_frames": s.flood_frames}


KINDS = {k.element: k for k in (DEV, USER, ROOM)}


def _kind(req):
    try:
        return KINDS[req["kind"]]
    except KeyError:
        raise ValueError("no kind %r; known: %s" % (req.get("kind"), ", ".join(KINDS))) from None


def _clock(farm, req):
    site = _site(farm, req)
    if "now" in req:
        site.db.clock = int(req["now"])
    return site.db.clock


def _edit(farm, req):
    site = _site(farm, req)
    rec = site.db.local_edit(_kind(req), int(req["key"]), dict(req.get("attrs", {})))
    site.report_changes()
    return rec


def _delete(farm, req):
    site = _site(farm, req)
    site.db.local_delete(_kind(req), int(req["key"]))
    site.report_changes()


def _sessions(farm, req):
    site = _site(farm, req)
    with site.cv:
        return [_session_data(s) for s in site.sessions]


def _wait_session(farm, req):
    site = _site(farm, req)
    s = site.wait_session(int(req.get("session", 1)), up=bool(req.get("up", True)),
                          timeout=float(req.get("timeout", 20)))
    with site.cv:
        return _session_data(s)


def _stream(farm, req):
    site = _site(farm, req)
    index = int(req.get("session", 1))

    def take():
        if not 1 <= index <= len(site.sessions):
            raise ValueError("no session %d" % index)
        return bytes(site.sessions[index - 1].stream)
    return site.loop.call(take).decode("latin-1")


COMMANDS = {
    "sites": lambda farm, req: [{"cvn_id": s.cvn_id, "address": s.address, "port": s.port,
                                 "tls": s.tls} for s in farm],
    "rules": lambda farm, req: _site(farm, req).set_rules(req.get("rules", [])),
    "add_rules": lambda farm, req: _site(farm, req).add_rules(req.get("rules", [])),
    "push": lambda farm, req: _site(farm, req).push(req["event"], session=req.get("session")),
    "push_raw": lambda farm, req: _site(farm, req).push_raw(
        req["text"].encode("latin-1"), nul=req.get("nul", True), session=req.get("session")),
    "close": lambda farm, req: _site(farm, req).close_sessions(),
    "down": lambda farm, req: _site(farm, req).go_down(),
    "up": lambda farm, req: _site(farm, req).come_up(),
    "received": _received,
    "sent": _sent,
    "wait": _wait,
    "sessions": _sessions,
    "wait_session": _wait_session,
    "stream": _stream,
    "handsets": lambda farm, req: {"devices": _site(farm, req).db.all(DEV),
                                   "users": _site(farm, req).db.all(USER),
                                   "rooms": _site(farm, req).db.all(ROOM)},
    "mailbox": lambda farm, req: _site(farm, req).mailbox.snapshot(),
    "clock": _clock,
    "edit": _edit,
    "delete": _delete,
}


class ControlServer:
    """Serves the control socket for a farm; `quit` is set when a client asked to stop."""

    def __init__(self, farm, path, quit_event=None):
        self.farm = farm
        self.path = path
        self.quit = quit_event or threading.Event()
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(8)
        self.thread = threading.Thread(target=self._serve, name="fakesite-control",
                                       daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.quit.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)

    def _serve(self):
        while not self.quit.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._client, args=(conn,), daemon=True).start()

    def _client(self, conn):
        with conn, conn.makefile("rwb") as f:
            try:
                for line in f:
                    f.write(json.dumps(self.handle(line)).encode() + b"\n")
                    f.flush()
                    if self.quit.is_set():
                        return
            except OSError:  # the client went away
                return

    def handle(self, line):
        try:
            req = json.loads(line)
            if req.get("cmd") == "quit":
                self.quit.set()
                return {"ok": True, "result": None}
            if req.get("cmd") not in COMMANDS:
                raise ValueError("unknown command %r; known: quit, %s"
                                 % (req.get("cmd"), ", ".join(COMMANDS)))
            return {"ok": True, "result": COMMANDS[req["cmd"]](self.farm, req)}
        except Exception as e:  # every bad request gets an answer, never a dead channel
            return {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}


class ControlClient:
    """The test side of the control socket."""

    def __init__(self, path, timeout=20.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.file = self.sock.makefile("rwb")

    def request(self, cmd, **args):
        """The command's result; raises RuntimeError with the server's error text."""
        self.file.write(json.dumps(dict(args, cmd=cmd)).encode() + b"\n")
        self.file.flush()
        line = self.file.readline()
        if not line:
            raise RuntimeError("control channel closed")
        reply = json.loads(line)
        if not reply["ok"]:
            raise RuntimeError(reply["error"])
        return reply["result"]

    def close(self):
        self.file.close()
        self.sock.close()
