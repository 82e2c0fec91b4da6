"""Reads the Kubernetes protobuf bodies (application/vnd.kubernetes.protobuf)
that kubectl sends for some writes (`kubectl create namespace` in v1.35):
the envelope ("k8s\\0", then runtime.Unknown: typeMeta = 1 with apiVersion = 1
and kind = 2, raw = 2), and of the object in it its ObjectMeta (name = 1,
generateName = 2, namespace = 3, labels = 11, annotations = 12) and, for a
Namespace, spec.finalizers. Other fields are not read.
"""

MAGIC = b"k8s\x00"


class ProtobufError(Exception):
    pass


def _varint(data, at):
    value = shift = 0
    while True:
        if at >= len(data):
            raise ProtobufError("truncated varint")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def fields(data):
    """[(field number, bytes or int)] of one message."""
    found = []
    at = 0
    while at < len(data):
        key, at = _varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = _varint(data, at)
        elif wire == 2:
            length, at = _varint(data, at)
            value, at = data[at:at + length], at + length
        elif wire == 1:
            value, at = data[at:at + 8], at + 8
        elif wire == 5:
            value, at = data[at:at + 4], at + 4
        else:
            raise ProtobufError("wire type %d" % wire)
        found.append((number, value))
    return found


def _string_map(entries):
    result = {}
    for entry in entries:
        parts = dict(fields(entry))
        result[parts.get(1, b"").decode()] = parts.get(2, b"").decode()
    return result


def decode(body):
    """The object of a protobuf body, as the JSON form of its known fields."""
    if not body.startswith(MAGIC):
        raise ProtobufError("no protobuf envelope")
    envelope = fields(body[len(MAGIC):])
    type_meta = dict(fields(next((v for n, v in envelope if n == 1), b"")))
    raw = next((v for n, v in envelope if n == 2), b"")
    obj = {"apiVersion": type_meta.get(1, b"").decode(), "kind": type_meta.get(2, b"").decode()}
    top = fields(raw)
    meta_fields = fields(next((v for n, v in top if n == 1), b""))
    metadata = {}
    for number, name in ((1, "name"), (2, "generateName"), (3, "namespace")):
        value = next((v for n, v in meta_fields if n == number), b"").decode()
        if value:
            metadata[name] = value
    for number, name in ((11, "labels"), (12, "annotations")):
        entries = [v for n, v in meta_fields if n == number]
        if entries:
            metadata[name] = _string_map(entries)
    obj["metadata"] = metadata
    if obj["kind"] == "Namespace":
        spec = fields(next((v for n, v in top if n == 2), b""))
        finalizers = [v.decode() for n, v in spec if n == 1]
        obj["spec"] = {"finalizers": finalizers} if finalizers else {}
    return obj
