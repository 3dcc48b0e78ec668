#!/usr/bin/python3
"""The small booking server of the booking-server block on loopback: getnext-server.py PORT ROOT.

Answers POST on any path. A body {"method": "getNext", "uuid": "<text>"} gets ROOT/answer as
it stands (default {"success": 1}: no booking); any other body gets {"success": 2}. Every
request is appended to ROOT/requests.log as one JSON line: {"path", "headers" (names, lower
case, in order), "body"}.

ROOT/mode, when present, holds one fault mode:
  hang   reads the request and never answers
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import https_standin  # noqa: E402


class Handler(https_standin.Handler):
    def do_POST(self):
        root = self.server.root
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(json.dumps({"path": self.path, "headers": [k.lower() for k in self.headers.keys()],
                                  "body": raw.decode("utf-8", "replace")}) + "\n")
        mode_path = os.path.join(root, "mode")
        if os.path.isfile(mode_path) and open(mode_path).read().strip() == "hang":
            time.sleep(600)
            return
        try:
            request = json.loads(raw)
            asked = request.get("method") == "getNext" and isinstance(request.get("uuid"), str)
        except ValueError:
            asked = False
        if not asked:
            return self.answer(200, b'{"success": 2}')
        answer_path = os.path.join(root, "answer")
        body = b'{"success": 1}'
        if os.path.isfile(answer_path):
            with open(answer_path, "rb") as f:
                body = f.read()
        self.answer(200, body)


if __name__ == "__main__":
    https_standin.serve(Handler)
