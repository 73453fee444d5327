"""Fake CVN sites on loopback addresses: the network side, the recording and the API that
tests call from their own thread.

One `Loop` thread serves any number of sites through one selector and one timer heap, so
a test can run a single `FakeSite` or a `SiteFarm` of hundreds. Every method of
`FakeSite` and `SiteFarm` may be called from any thread; the sites' own work happens on
the loop thread."""
import collections
import errno
import heapq
import itertools
import random
import resource
import selectors
import socket
import ssl
import sys
import threading
import time
import traceback
from dataclasses import dataclass

from . import answers
from .cipher import attr_cipher
from .handsets import HandsetDb
from .messaging import Mailbox
from .settings import SiteSettings
from .script import Outcome, Steps, event_elem, rules_from_data
from .xmldoc import NUL, Deframer, Elem, parse, to_wire

SITE_PORT_TLS = 12622
SITE_PORT_TCP = 12621

# Actions after which the site does not carry a request out: it refuses, loses or replaces
# the answer. Any other rule leaves the request's effect (a stored handset, a state) in place.
_NOT_CARRIED_OUT = {"error", "drop", "answer", "raw"}


class Loop:
    """One thread with a selector, a timer heap and a queue of calls from other threads."""

    def __init__(self):
        self.selector = selectors.DefaultSelector()
        self.timers = []
        self.order = itertools.count()
        self.posted = collections.deque()
        self.lock = threading.Lock()
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.wake_w.setblocking(False)
        self.selector.register(self.wake_r, selectors.EVENT_READ, self._drain)
        self.thread = None
        self.running = False
        self.errors = []  # tracebacks of callbacks that failed; a test expects none

    def start(self):
        if self.thread is None:
            self.running = True
            self.thread = threading.Thread(target=self._run, name="fakesite", daemon=True)
            self.thread.start()

    def stop(self):
        if self.thread is not None:
            self.post(self._halt)
            self.thread.join(timeout=30)
            self.thread = None
        self.selector.close()
        self.wake_r.close()
        self.wake_w.close()

    def _halt(self):
        self.running = False

    def post(self, fn):
        with self.lock:
            self.posted.append(fn)
        try:
            self.wake_w.send(b"x")
        except (BlockingIOError, OSError):
            pass

    def on_thread(self):
        return threading.current_thread() is self.thread

    def call(self, fn, timeout=30.0):
        """Runs fn on the loop thread and returns its result (or raises its exception)."""
        if self.thread is None or self.on_thread():
            return fn()
        done = threading.Event()
        box = {}

        def run():
            try:
                box["result"] = fn()
            except BaseException as e:  # handed to the caller
                box["error"] = e
            done.set()

        self.post(run)
        if not done.wait(timeout):
            raise TimeoutError("fake site loop did not answer within %.0fs" % timeout)
        if "error" in box:
            raise box["error"]
        return box.get("result")

    def later(self, seconds, fn):
        heapq.heappush(self.timers, (time.monotonic() + seconds, next(self.order), fn))

    def _drain(self, mask):
        try:
            while self.wake_r.recv(4096):
                pass
        except BlockingIOError:
            pass

    def _guarded(self, fn, *args):
        try:
            fn(*args)
        except Exception:
            text = traceback.format_exc()
            self.errors.append(text)
            print("fakesite: " + text, file=sys.stderr)

    def _run(self):
        while self.running:
            timeout = None
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            for key, mask in self.selector.select(timeout):
                self._guarded(key.data, mask)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                self._guarded(heapq.heappop(self.timers)[2])
            with self.lock:
                calls, self.posted = self.posted, collections.deque()
            for fn in calls:
                self._guarded(fn)


@dataclass
class Received:
    """One document as it arrived: session number (from 1), monotonic arrival time, the
    exact bytes without the NUL, and the parsed element (None when not well-formed)."""
    session: int
    t: float
    data: bytes
    elem: Elem

    @property
    def element(self):
        return self.elem.name if self.elem is not None else None

    @property
    def seq(self):
        return self.elem.get("seq") if self.elem is not None else None

    @property
    def text(self):
        return self.data.decode("utf-8", "replace")


@dataclass
class Sent:
    session: int
    t: float
    data: bytes  # exactly what was written, NUL included when it was framed

    @property
    def element(self):
        """The root element's name, None when the bytes are no document."""
        elem = parse(self.data.rstrip(b"\0"))
        return elem.name if elem is not None else None


class Session:
    """One accepted connection (loop thread only)."""

    def __init__(self, site, sock, peer, index):
        self.site = site
        self.sock = sock
        self.peer = peer
        self.index = index
        self.accepted_at = time.monotonic()
        self.up_at = None  # TLS handshake done (or plain TCP accepted)
        self.closed_at = None
        self.close_reason = None
        self.handshake_error = None
        self.tls_version = None
        self.stream = bytearray()  # every byte received, NULs included
        self.out = bytearray()
        self.want_write = False
        self.interest = selectors.EVENT_READ
        self.deframer = Deframer()
        # What the session requests told the site.
        self.opened = False
        self.control_state = None
        self.subscriptions = []
        self.client_info = None
        self.held = []  # (element, steps): answers held until the site receives that element
        self.handshaking = isinstance(sock, ssl.SSLSocket)
        self.flood = None  # Flood while the session floods
        self.flood_frames = 0
        self.flood_bytes = 0
        site.loop.selector.register(sock, self.interest, self._ready)

    @property
    def live(self):
        return self.closed_at is None

    def start(self):
        if self.handshaking:
            self._handshake()
        else:
            self._up()

    def _ready(self, mask):
        if not self.live:
            return
        if self.handshaking:
            self._handshake()
            return
        self._read()
        if self.live:
            self._flush()

    def _handshake(self):
        try:
            self.sock.do_handshake()
        except ssl.SSLWantReadError:
            return self._watch(False)
        except ssl.SSLWantWriteError:
            return self._watch(True)
        except (ssl.SSLError, OSError) as e:
            self.handshake_error = str(e)
            return self.close("handshake failed: %s" % e)
        self.handshaking = False
        self.tls_version = self.sock.version()
        self._up()

    def _up(self):
        self.up_at = time.monotonic()
        self.site._session_up(self)
        if self.live:
            self._read()

    def _read(self):
        while self.live:
            try:
                data = self.sock.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError, InterruptedError):
                return
            except ssl.SSLWantWriteError:
                self.want_write = True
                return self._watch(True)
            except (ssl.SSLEOFError, ConnectionResetError):
                return self.close("peer closed")
            except (ssl.SSLError, OSError) as e:
                return self.close("read failed: %s" % e)
            if not data:
                return self.close("peer closed")
            self.stream += data
            for doc in self.deframer.feed(data):
                self.site._document(self, doc)

    def send(self, data):
        if not self.live:
            return False
        self.out += data
        self._flush()
        return True

    def start_flood(self, params):
        self.flood = Flood(params)
        self._flush()

    def _flush(self):
        self.want_write = False
        budget = FLUSH_SLICE
        while self.live and budget > 0:
            if not self.out and self.flood is not None:
                batch = self.flood.batch()
                if batch is None:
                    self.flood = None
                    break
                self.out += batch
                self.flood_frames += self.flood.last_frames
                self.flood_bytes += len(batch)
            if not self.out:
                break
            try:
                n = self.sock.send(self.out)
            except (BlockingIOError, InterruptedError, ssl.SSLWantWriteError):
                self.want_write = True
                break
            except ssl.SSLWantReadError:
                break
            except OSError as e:
                return self.close("write failed: %s" % e)
            del self.out[:n]
            budget -= n
        if self.live:
            self._watch(self.want_write or bool(self.out) or self.flood is not None)

    def _watch(self, write):
        want = selectors.EVENT_READ | (selectors.EVENT_WRITE if write else 0)
        if want != self.interest and self.live:
            self.interest = want
            self.site.loop.selector.modify(self.sock, want, self._ready)

    def close(self, reason):
        if not self.live:
            return
        self.closed_at = time.monotonic()
        self.close_reason = reason
        try:
            self.site.loop.selector.unregister(self.sock)
        except (KeyError, ValueError):
            pass
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.site._changed()


# Bytes one session writes before the loop serves the others again.
FLUSH_SLICE = 1 << 20


class Flood:
    """Frames sent back to back for a time: a text with "{n}" counting up, or junk that is
    not XML, `size` bytes a frame. batch() gives the next bytes to write, None at the end."""

    def __init__(self, params):
        self.until = time.monotonic() + float(params.get("seconds", 1.0))
        self.text = params.get("text")
        self.batch_bytes = int(params.get("batch", 256 * 1024))
        self.n = int(params.get("from", 1)) - 1
        self.last_frames = 0
        if self.text is None:
            size = int(params.get("size", 65536))
            self.junk = (b"<junk " + b"x" * max(0, size - 6)) + NUL

    def batch(self):
        if time.monotonic() >= self.until:
            return None
        if self.text is None:
            self.last_frames = max(1, self.batch_bytes // len(self.junk))
            return self.junk * self.last_frames
        out = bytearray()
        self.last_frames = 0
        while len(out) < self.batch_bytes:
            self.n += 1
            out += self.text.replace("{n}", str(self.n)).encode("utf-8") + NUL
            self.last_frames += 1
        return bytes(out)


def random_loopback():
    return "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255),
                            random.randint(1, 254))


def _listen(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address, port))
        sock.listen(128)
        sock.setblocking(False)
    except OSError:
        sock.close()
        raise
    return sock


def _cert_paths(cert):
    if cert is None:
        return None
    if isinstance(cert, (tuple, list)):
        return tuple(cert)
    return cert.cert_path, cert.key_path


class FakeSite:
    """One CVN site: listens on its loopback address and port, answers the site protocol,
    follows its scripted rules and records what it receives.

    cert: the site certificate (a testcerts.Issued or a (cert path, key path) pair), needed
    when tls is on. address None picks a free random 127.x.y.z; port None takes the site
    port (12622 with TLS, 12621 without); port 0 takes any free port. tls_options may hold
    "max_version" (for example "TLSv1_2") and "ciphers". attr_key, the attribute cipher's
    key pair (a PEM file's path, PEM bytes or a cipher.AttrCipher), makes the site hold its
    users' passwords in plain text, deciphered as they arrive and enciphered anew in every
    answer; without it they are kept as received. The other keyword arguments are the
    fields of answers.SiteConfig."""

    def __init__(self, cvn_id=1, address=None, port=None, tls=True, cert=None, rules=(),
                 devices=(), users=(), rooms=(), loop=None, tls_options=None, attr_key=None,
                 steps=(), **config):
        self.config = answers.SiteConfig.from_data(dict(config, cvn_id=cvn_id))
        self.tls = tls
        self.cert = _cert_paths(cert)
        if tls and self.cert is None:
            raise ValueError("a TLS site needs a certificate")
        self.tls_options = dict(tls_options or {})
        self.address = address
        self.port = port if port is not None else (SITE_PORT_TLS if tls else SITE_PORT_TCP)
        room_limit = self.config.limits.get("conferenceRooms")
        self.db = HandsetDb(devices, users, rooms, attr_cipher(attr_key),
                            room_limit=int(room_limit) if room_limit is not None else None)
        self.mailbox = Mailbox()
        self.settings = SiteSettings(self.config, self.db.cipher)
        self.rules = rules_from_data(rules)
        self.steps = Steps(steps)
        self.cv = threading.Condition()
        self.documents = []
        self.sent = []
        self.sessions = []
        self.own_loop = loop is None
        self.loop = loop or Loop()
        self.listener = None
        self.context = None

    @property
    def cvn_id(self):
        return self.config.cvn_id

    # Starting and stopping.

    def _context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        if "max_version" in self.tls_options:
            ctx.maximum_version = getattr(ssl.TLSVersion, self.tls_options["max_version"])
        if "ciphers" in self.tls_options:
            ctx.set_ciphers(self.tls_options["ciphers"])
        ctx.options |= getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
        ctx.load_cert_chain(*self.cert)
        return ctx

    def bind(self):
        """Opens the listening socket (on a random free loopback address when none was
        given); raises OSError when the address and port are taken."""
        if self.tls and self.context is None:
            self.context = self._context()
        if self.address is not None:
            self.listener = _listen(self.address, self.port)
        else:
            for _ in range(100):
                try:
                    self.listener = _listen(random_loopback(), self.port)
                    break
                except OSError as e:
                    if e.errno != errno.EADDRINUSE:
                        raise
            else:
                raise OSError(errno.EADDRINUSE, "no free loopback address for the site")
            self.address = self.listener.getsockname()[0]
        self.port = self.listener.getsockname()[1]

    def start(self):
        if self.listener is None:
            self.bind()
        self.loop.start()
        self.loop.call(lambda: self.loop.selector.register(
            self.listener, selectors.EVENT_READ, self._accept))
        return self

    def stop(self):
        def down():
            self._unlisten()
            for s in self.sessions:
                s.close("site stopped")
        if self.loop.thread is not None:
            self.loop.call(down)
        else:
            down()
        if self.own_loop:
            self.loop.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _unlisten(self):
        if self.listener is not None:
            try:
                self.loop.selector.unregister(self.listener)
            except (KeyError, ValueError):
                pass
            self.listener.close()
            self.listener = None

    def stop_listening(self):
        """Closes the listening socket (new connections are refused); sessions stay."""
        self.loop.call(self._unlisten)

    def start_listening(self):
        def up():
            if self.listener is None:
                self.listener = _listen(self.address, self.port)
                self.loop.selector.register(self.listener, selectors.EVENT_READ, self._accept)
        self.loop.call(up)

    # Loop thread.

    def _accept(self, mask):
        while self.listener is not None:
            try:
                conn, peer = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            conn.setblocking(False)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls:
                conn = self.context.wrap_socket(conn, server_side=True,
                                                do_handshake_on_connect=False)
            with self.cv:
                session = Session(self, conn, peer, len(self.sessions) + 1)
                self.sessions.append(session)
                self.cv.notify_all()
            session.start()

    def _changed(self):
        with self.cv:
            self.cv.notify_all()

    def _session_up(self, session):
        self._changed()
        self._carry_out(session, "connect", None, None)
        self.steps.start(self, time.monotonic())

    def _document(self, session, data):
        req = parse(data)
        with self.cv:
            self.documents.append(Received(session.index, time.monotonic(), bytes(data), req))
            self.cv.notify_all()
        self._carry_out(session, "message", req, data)

    def _carry_out(self, session, on, req, data):
        fired = [rule for rule in self.rules if rule.fires(on, req)]
        fired += self.steps.take(self, on, req)
        answer, follow = None, []
        if req is not None:
            if any(rule.action in _NOT_CARRIED_OUT for rule in fired) or any(
                    rule.action == "close" and not rule.params.get("answer") for rule in fired):
                answer = answers.response(self.config, req)
            else:
                answer, follow = answers.answer(self, session, req)
        outcome = Outcome(self.config, req, answer)
        outcome.events += [(None, False, to_wire(e)) for e in follow]
        if req is not None and req.name in answers.CLOSING:
            outcome.close_at = "end"
        for rule in fired:
            rule.apply(outcome)
        if outcome.hold_until is not None:
            session.held.append((outcome.hold_until, outcome.steps()))
        else:
            self._run_steps(session, outcome.steps())
        if req is not None:
            # Answers held for this element leave after its own, in the order they were held.
            released = [steps for until, steps in session.held if until == req.name]
            session.held = [h for h in session.held if h[0] != req.name]
            for steps in released:
                self._run_steps(session, steps)
        if outcome.flood is not None:
            session.start_flood(outcome.flood)

    def _run_steps(self, session, steps):
        for at, kind, payload in steps:
            step = (lambda k=kind, p=payload: self._step(session, k, p))
            if at <= 0:
                step()
            else:
                self.loop.later(at, step)

    def _step(self, session, kind, payload):
        if kind == "close":
            session.close("closed by the site")
            return
        if not session.live:
            return
        data = payload + NUL if kind == "send" else payload
        with self.cv:
            self.sent.append(Sent(session.index, time.monotonic(), data))
        session.send(data)

    # Test-side API: scripting.

    def set_rules(self, rules):
        """Replaces the rules (their counts start again)."""
        parsed = rules_from_data(rules)
        self.loop.call(lambda: setattr(self, "rules", parsed))

    def add_rules(self, rules):
        parsed = rules_from_data(rules)
        self.loop.call(lambda: self.rules.extend(parsed))

    def set_steps(self, steps):
        """Replaces the scripted steps; they start at once when a session is up, else with
        the next session."""
        run = Steps(steps)

        def install():
            self.steps = run
            if self._live(None):
                run.start(self, time.monotonic())
        self.loop.call(install)

    def wait_steps(self, timeout=20.0):
        """Waits until the scripted steps have all been carried out; fails with the step
        that did not happen (its bound passed) or with where the run stands."""
        def over():
            if self.steps.failed is not None:
                raise AssertionError("site %d: %s" % (self.cvn_id, self.steps.failed))
            return self.steps.finished and (list(self.steps.done) or [None])
        return self.wait(over, timeout, "end of the scripted steps (at step %d)"
                         % (self.steps.index + 1))

    def _live(self, session):
        return [s for s in self.sessions if s.live and s.up_at is not None
                and (session is None or s.index == session)]

    def push(self, event, session=None):
        """Sends an event document (an Elem or its plain form; "cvnId" goes first) to the
        live sessions (or to session number `session`); returns how many got it."""
        data = to_wire(event_elem(self.config, event if isinstance(event, dict)
                                  else event.to_data()))
        return self.push_raw(data, session=session)

    def report_changes(self):
        """The PP changes not yet reported: with the setting pp_events, an EventPPCnf each
        to the live sessions; otherwise they are dropped. Local room changes are always
        reported, an EventConferenceRoomCnf each."""
        for change in self.db.take_changes():
            if self.config.pp_events:
                self.push(answers.pp_cnf_event(self.config, change))
        for change in self.db.take_room_changes():
            self.push(answers.room_cnf_event(self.config, change))

    def push_raw(self, data, nul=True, session=None):
        """Sends bytes as they are, followed by a NUL unless nul is False."""
        if isinstance(data, str):
            data = data.encode("utf-8")

        def send():
            targets = self._live(session)
            for s in targets:
                self._step(s, "send" if nul else "raw", data)
            return len(targets)
        return self.loop.call(send)

    def go_down(self):
        """The site goes away: no new connections, its sessions closed."""
        self.stop_listening()
        self.close_sessions()

    def come_up(self):
        self.start_listening()

    def close_sessions(self):
        def close():
            for s in self._live(None):
                s.close("closed by the test")
        self.loop.call(close)

    # Test-side API: recording.

    def sent_documents(self, element=None, session=None):
        """What the site wrote (answers, events, raw bytes), in order, with its times."""
        with self.cv:
            sent = list(self.sent)
        return [s for s in sent if (element is None or s.element == element)
                and (session is None or s.session == session)]

    def received(self, element=None, session=None):
        with self.cv:
            return [r for r in self.documents
                    if (element is None or r.element == element)
                    and (session is None or r.session == session)]

    def wait(self, predicate, timeout=20.0, what="condition"):
        """Waits until predicate() (called under the site's lock) is true; returns its
        value or fails with what the site holds."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        "site %d: no %s within %.0fs; received %s; sessions %s"
                        % (self.cvn_id, what, timeout, [r.element for r in self.documents],
                           [(s.index, s.close_reason) for s in self.sessions]))
                self.cv.wait(left)

    def wait_received(self, element=None, count=1, timeout=20.0, session=None):
        """The first `count` matching documents, once that many have arrived."""
        def enough():
            found = [r for r in self.documents
                     if (element is None or r.element == element)
                     and (session is None or r.session == session)]
            return found[:count] if len(found) >= count else None
        return self.wait(enough, timeout, "%d x %s" % (count, element or "document"))

    def wait_session(self, index=1, up=True, timeout=20.0):
        """Session number `index` once it is up (or, with up False, once it has ended)."""
        def ready():
            if len(self.sessions) < index:
                return None
            s = self.sessions[index - 1]
            return s if (s.up_at is not None if up else not s.live) else None
        return self.wait(ready, timeout, "session %d %s" % (index, "up" if up else "closed"))


def _raise_open_file_limit(wanted):
    """A farm holds a listener and a session per site, and an in-process peer as many."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        top = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (top, hard))


def farm_address(block, cvn_id):
    """The loopback address of site `cvn_id` in a farm's block: 127.block.hi.lo."""
    return "127.%d.%d.%d" % (block, cvn_id >> 8, cvn_id & 0xFF)


class SiteFarm:
    """Many fake sites served by one loop thread, site `n` at 127.B.(n >> 8).(n & 255) on
    the site port, B being a block of addresses this farm found free.

        with SiteFarm(count=500, cert=site_cert) as farm:
            farm[17].wait_received("Open")
    """

    def __init__(self, count=0, first_cvn=1, tls=True, cert=None, block=None, port=None,
                 **common):
        self.loop = Loop()
        self.block = block
        self.sites = {}
        self.in_block = set()  # sites whose address comes from the block
        self.defaults = dict(tls=tls, cert=cert, port=port, **common)
        for cvn_id in range(first_cvn, first_cvn + count):
            self.add(cvn_id)

    def add(self, cvn_id, **settings):
        """Adds a site (before start); settings override the farm's for this site."""
        kw = dict(self.defaults)
        kw.update(settings)
        site = FakeSite(cvn_id=cvn_id, loop=self.loop, **kw)
        self.sites[cvn_id] = site
        if site.address is None:
            self.in_block.add(cvn_id)
        return site

    def __getitem__(self, cvn_id):
        return self.sites[cvn_id]

    def __iter__(self):
        return iter(self.sites.values())

    def _bind_all(self):
        fixed = self.block is not None
        for _ in range(1 if fixed else 50):
            block = self.block if fixed else random.randint(1, 254)
            bound = []
            try:
                for site in self.sites.values():
                    if site.cvn_id in self.in_block:
                        site.address = farm_address(block, site.cvn_id)
                    site.bind()
                    bound.append(site)
                self.block = block
                return
            except OSError as e:
                for site in bound:
                    site.listener.close()
                    site.listener = None
                if fixed or e.errno != errno.EADDRINUSE:
                    raise
        raise OSError(errno.EADDRINUSE, "no free loopback block for the farm")

    def start(self):
        _raise_open_file_limit(3 * len(self.sites) + 64)
        self._bind_all()
        for site in self.sites.values():
            site.start()
        return self

    def stop(self):
        for site in self.sites.values():
            site.stop()
        self.loop.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @staticmethod
    def from_scenario(data, cert=None):
        """A farm from a scenario: {"tls": bool, "block": n, "sites": [{"cvn_id": n,
        "address": ..., "port": ..., "tls": ..., "config": {...}, "rules": [...],
        "devices": [...], "users": [...], "rooms": [...], "steps": [...],
        "tls_options": {...}, "attr_key": PEM path}]}."""
        farm = SiteFarm(tls=data.get("tls", True), cert=cert, block=data.get("block"))
        for item in data.get("sites", ()):
            extra = dict(item.get("config") or {})
            for key in ("address", "port", "tls", "rules", "devices", "users", "rooms",
                        "tls_options", "attr_key", "steps"):
                if key in item:
                    extra[key] = item[key]
            farm.add(item["cvn_id"], **extra)
        return farm
