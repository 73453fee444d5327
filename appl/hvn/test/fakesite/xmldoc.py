"""Documents of the site protocol: one XML element per message, printed the way the sites
and HVN print them, and the NUL framing of the byte stream.

Printed form: no XML declaration, one element a line, children indented by one tab per
level, a line feed after every line, an element without children closed by " />", an
element holding only text kept on one line; attribute values in double quotes with
&amp; &lt; &quot; and control characters as &#NN; escaped, text with &amp; &lt; &gt;."""
import re
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

NUL = b"\0"


@dataclass
class Elem:
    """One element: its name, its attributes in order, its children, its text."""
    name: str
    attrs: dict = field(default_factory=dict)
    children: list = field(default_factory=list)
    text: str = None

    def get(self, attr, default=None):
        return self.attrs.get(attr, default)

    def child(self, name):
        """The first child of that name, or None."""
        return next((c for c in self.children if c.name == name), None)

    def all(self, name):
        return [c for c in self.children if c.name == name]

    def set_before_seq(self, attr, value):
        """Sets an attribute; a new one goes in front of "seq", which stays last."""
        if attr in self.attrs or "seq" not in self.attrs:
            self.attrs[attr] = value
            return
        seq = self.attrs.pop("seq")
        self.attrs[attr] = value
        self.attrs["seq"] = seq

    @staticmethod
    def from_data(data):
        """From the plain form used in scenario files:
        {"element": name, "attrs": {...}, "children": [...], "text": str}."""
        if isinstance(data, Elem):
            return data
        return Elem(data["element"], {k: str(v) for k, v in (data.get("attrs") or {}).items()},
                    [Elem.from_data(c) for c in data.get("children") or ()], data.get("text"))

    def to_data(self):
        data = {"element": self.name, "attrs": dict(self.attrs)}
        if self.children:
            data["children"] = [c.to_data() for c in self.children]
        if self.text is not None:
            data["text"] = self.text
        return data


def _escape(value, attribute):
    out = []
    for ch in value:
        if ch == "&":
            out.append("&amp;")
        elif ch == "<":
            out.append("&lt;")
        elif ch == '"' and attribute:
            out.append("&quot;")
        elif ch == ">" and not attribute:
            out.append("&gt;")
        elif ord(ch) < 32 and (attribute or ch not in "\t\r\n"):
            out.append("&#%02d;" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def render(elem, depth=0):
    """The printed text of an element (a str; encode as UTF-8 for the wire)."""
    pad = "\t" * depth
    head = pad + "<" + elem.name + "".join(
        ' %s="%s"' % (k, _escape(str(v), True)) for k, v in elem.attrs.items())
    if not elem.children:
        if elem.text is None:
            return head + " />\n"
        return head + ">" + _escape(elem.text, False) + "</" + elem.name + ">\n"
    inner = "".join(render(c, depth + 1) for c in elem.children)
    return head + ">\n" + inner + pad + "</" + elem.name + ">\n"


def to_wire(elem):
    return render(elem).encode("utf-8")


# Character references to the control characters that XML 1.0 leaves out. The XML library of
# HVN and of the sites writes such a character as one (render above does the same) and reads
# it back; expat refuses it, so it is parsed as a private-use stand-in and then restored.
_CONTROL_REF = re.compile(r"&#(?:[xX]0*([0-9a-fA-F]{1,2})|0*([0-9]{1,2}));")
_STAND_IN = 0xF0000
_RESTORE = {_STAND_IN + c: c for c in range(32)}


def _stand_in(match):
    code = int(match.group(1), 16) if match.group(1) else int(match.group(2))
    if code < 32 and chr(code) not in "\t\n\r":
        return chr(_STAND_IN + code)
    return match.group(0)


def parse(data):
    """The element of one received document, or None when it is not well-formed XML (apart
    from references to control characters, which are taken as the characters)."""
    try:
        text = data.decode("utf-8") if isinstance(data, (bytes, bytearray)) else data
        if not any(ord(ch) in _RESTORE for ch in text):  # else no stand-in is free
            text = _CONTROL_REF.sub(_stand_in, text)
        root = ET.fromstring(text)
    except (ET.ParseError, ValueError):
        return None
    return _from_et(root)


def _restored(value):
    return value.translate(_RESTORE) if value is not None else None


def _from_et(node):
    text = node.text if node.text and node.text.strip() else None
    return Elem(node.tag, {k: _restored(v) for k, v in node.attrib.items()},
                [_from_et(c) for c in node], _restored(text))


class Deframer:
    """Cuts a byte stream at NUL bytes: every non-empty piece before a NUL is one document;
    empty pieces are dropped; an unfinished tail waits for more bytes."""

    def __init__(self):
        self.tail = b""

    def feed(self, data):
        pieces = (self.tail + data).split(NUL)
        self.tail = pieces.pop()
        return [p for p in pieces if p]
