#!/usr/bin/python3
"""Prints a received mail as JSON, parsed by Python's own mail parser:
headers, whether it is multipart, and every leaf part with its content type,
charset, file name and content (text decoded, attachments in base64)."""
import base64
import email
import email.policy
import json
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)

parts = []
for part in message.walk():
    if part.is_multipart():
        continue
    entry = {"type": part.get_content_type(), "charset": part.get_content_charset(),
             "filename": part.get_filename(), "disposition": part.get_content_disposition()}
    if entry["disposition"] == "attachment":
        entry["data"] = base64.b64encode(part.get_payload(decode=True)).decode()
    else:
        entry["text"] = part.get_content()
    parts.append(entry)

print(json.dumps({
    "from": str(message["From"]), "to": str(message["To"]), "subject": str(message["Subject"]),
    "date": str(message["Date"]), "dateValid": message["Date"].datetime is not None,
    "messageId": str(message["Message-ID"]), "type": message.get_content_type(),
    "defects": len(message.defects) + sum(len(p.defects) for p in message.walk()),
    "parts": parts,
}))
