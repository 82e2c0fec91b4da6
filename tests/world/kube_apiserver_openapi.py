"""The OpenAPI v2 document of tests/world/kube-apiserver, as JSON and as the
protobuf message (openapi.v2.Document) that kubectl v1.20 asks for.

It holds one path per served resource, whose PATCH operation names its
group, version and kind (x-kubernetes-group-version-kind) and takes the
query parameter dryRun: that is how kubectl v1.20 decides that `kubectl
diff` and --dry-run=server may be used for a kind. It has no definitions, so
kubectl validates nothing on the client side and computes strategic merge
patches from its own types, as it does for kinds a server does not describe.
"""
import json


def _path(resource):
    prefix = "/api/" + resource.version if not resource.group else \
        "/apis/%s/%s" % (resource.group, resource.version)
    if resource.namespaced:
        prefix += "/namespaces/{namespace}"
    return "%s/%s/{name}" % (prefix, resource.plural)


def _gvk(resource):
    return {"group": resource.group, "kind": resource.kind, "version": resource.version}


def document_json(resources):
    paths = {}
    for resource in resources:
        paths[_path(resource)] = {"patch": {
            "parameters": [{"name": "dryRun", "in": "query", "type": "string", "uniqueItems": True}],
            "x-kubernetes-group-version-kind": _gvk(resource)}}
    return json.dumps({"swagger": "2.0", "info": {"title": "Kubernetes", "version": "v1.35.0"},
                       "paths": paths, "definitions": {}}, separators=(",", ":")).encode()


# Protobuf's wire format, for the few message fields used here: every field
# is a string or an embedded message (wire type 2).

def _varint(number):
    out = bytearray()
    while True:
        byte = number & 0x7F
        number >>= 7
        if number:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _field(number, payload):
    if isinstance(payload, str):
        payload = payload.encode()
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def document_protobuf(resources):
    paths = b""
    for resource in resources:
        gvk = _gvk(resource)
        yaml = "".join("%s: %s\n" % (k, json.dumps(gvk[k])) for k in ("group", "kind", "version"))
        # QueryParameterSubSchema: in = 2, name = 4, type = 6.
        query = _field(2, "query") + _field(4, "dryRun") + _field(6, "string")
        # ParametersItem.parameter = 1 > Parameter.non_body_parameter = 2 >
        # NonBodyParameter.query_parameter_sub_schema = 3.
        parameter = _field(1, _field(2, _field(3, query)))
        # NamedAny: name = 1, value = 2 (Any.yaml = 2).
        extension = _field(1, "x-kubernetes-group-version-kind") + _field(2, _field(2, yaml))
        # Operation: parameters = 8, vendor_extension = 13.
        operation = _field(8, parameter) + _field(13, extension)
        # NamedPathItem: name = 1, value = 2 (PathItem.patch = 8).
        paths += _field(2, _field(1, _path(resource)) + _field(2, _field(8, operation)))
    # Document: swagger = 1, info = 2 (title = 1, version = 2), paths = 8.
    return _field(1, "2.0") + _field(2, _field(1, "Kubernetes") + _field(2, "v1.35.0")) + _field(8, paths)
