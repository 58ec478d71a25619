# Serves two whole NDJSON lines and the start of a third on 127.0.0.1, then
# stalls (/stall) or closes the connection early (/cut); the header promises
# far more bytes than come. /trickle sends a line every 0.25 s, for a minute
# at most.
import http.server
import socketserver
import sys
import time


class Partial(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Content-Length", "100000")
        self.end_headers()
        self.wfile.write(b'{"a": 1}\n{"a": 2}\n{"a": 3')
        self.wfile.flush()
        if self.path == "/stall":
            time.sleep(60)
        if self.path == "/trickle":
            for i in range(240):
                time.sleep(0.25)
                self.wfile.write(b'}\n{"a": %d' % i)
                self.wfile.flush()

    def log_message(self, *args):
        pass


socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer.daemon_threads = True
with socketserver.ThreadingTCPServer(("127.0.0.1", int(sys.argv[1])), Partial) as server:
    server.serve_forever()
