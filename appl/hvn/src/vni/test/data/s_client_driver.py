"""Drives openssl s_client as a person at a terminal would: each request ended by the text
end marker in place of the NUL, the next one only after the answer to the last one came (the
server drops what follows the marker in the same read). Prints the answers; exits 0 when
s_client ended after the last request (the server closed).
Usage: s_client_driver.py HOST:PORT REQUEST..."""
import subprocess
import sys

MARKER = b"###RequestEnd###NULL"

p = subprocess.Popen(["openssl", "s_client", "-quiet", "-connect", sys.argv[1]],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
for text in sys.argv[2:]:
    p.stdin.write(text.encode("utf-8") + MARKER)
    p.stdin.flush()
    answer = b""
    while not answer.endswith(b"\n\0"):
        chunk = p.stdout.read1(65536)
        if not chunk:
            break
        answer += chunk
    sys.stdout.write(answer.decode("utf-8", "replace").replace("\0", "<NUL>") + "\n")
    sys.stdout.flush()
try:
    p.wait(timeout=60)
except subprocess.TimeoutExpired:
    p.kill()
    sys.exit("s_client did not end")
