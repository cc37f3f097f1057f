"""Checks a received report mail with Python's own e-mail parser.

Usage: check_mime_mail.py MAIL_FILE IMAGE_FILE IMAGE_NAME

Exits 0 when the mail has a Date header that parses as an RFC 5322 date with a zone, is
multipart/related with one text/html part and an image part named IMAGE_NAME whose
decoded bytes equal IMAGE_FILE and whose Content-Id the HTML refers to as "cid:";
otherwise prints what is wrong and exits 1.
"""

import email
import email.policy
import email.utils
import hashlib
import sys


def main():
    mail_path, image_path, image_name = sys.argv[1:4]
    with open(mail_path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.compat32)
    problems = []
    date = email.utils.parsedate_to_datetime(message["Date"]) if message["Date"] else None
    if date is None or date.tzinfo is None:
        problems.append("no usable Date header: %r" % message["Date"])
    if message.get_content_type() != "multipart/related":
        problems.append("content type %s" % message.get_content_type())
    parts = message.get_payload() if message.is_multipart() else []
    html = [p for p in parts if p.get_content_type() == "text/html"]
    images = [p for p in parts if p.get_filename() == image_name]
    if len(html) != 1 or len(images) != 1:
        problems.append("parts: %s" % [p.get_content_type() for p in parts])
    else:
        with open(image_path, "rb") as f:
            expected = f.read()
        if images[0].get_payload(decode=True) != expected:
            problems.append("the image does not decode to the file")
        cid = hashlib.md5(image_name.encode()).hexdigest()
        if images[0]["Content-Id"] != "<%s>" % cid:
            problems.append("Content-Id %s" % images[0]["Content-Id"])
        if ("cid:" + cid) not in html[0].get_payload(decode=True).decode("utf-8", "replace"):
            problems.append("the page does not refer to cid:%s" % cid)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
