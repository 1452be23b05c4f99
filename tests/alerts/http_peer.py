"""A local HTTP receiver for the ntfy and webhook channel tests.

Each POST is appended as one JSON line (path, headers with their raw bytes read as UTF-8, body
as hex) to the file given as the first argument and answered 200, or 500 when the path contains
"/fail". Prints "READY <port>" and runs until killed.
"""
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

out_path = sys.argv[1]
sys.stderr = open(os.devnull, "w")


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        rec = {
            "path": self.path,
            "headers": [[k, v.encode("latin-1").decode("utf-8", "replace")] for k, v in self.headers.items()],
            "body_hex": body.hex(),
        }
        with open(out_path, "a") as f:
            f.write(json.dumps(rec) + "\n")
        status = 500 if "/fail" in self.path else 200
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("READY", server.server_address[1], flush=True)
server.serve_forever()
