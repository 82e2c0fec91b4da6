"""How tests/world/kube-apiserver changes an object: strategic merge patch
(maps merged, the keyed lists of pod specs merged by their key, the
directives $patch, $retainKeys, $setElementOrder and
$deleteFromPrimitiveList), JSON merge patch (RFC 7386), JSON patch (RFC 6902),
and server-side apply's field ownership (managedFields per manager, the
conflicts between managers).

A field path is a tuple of steps: ("f", NAME) for a map key, ("k", KEYJSON)
for an item of a keyed list, as managedFields' FieldsV1 names them.
"""
import copy
import json

# The keyed lists: the field name, and the key fields of its items, the first
# present one deciding (container ports by containerPort, a Service's by port).
LIST_KEYS = {
    "containers": ["name"], "initContainers": ["name"], "ephemeralContainers": ["name"],
    "env": ["name"], "volumes": ["name"], "volumeMounts": ["mountPath"],
    "volumeDevices": ["devicePath"], "imagePullSecrets": ["name"], "hostAliases": ["ip"],
    "conditions": ["type"], "ownerReferences": ["uid"], "resourceClaims": ["name"],
    "topologySpreadConstraints": ["topologyKey"], "ports": ["containerPort", "port"],
}
# Fields no manager owns.
_UNOWNED_METADATA = {"managedFields", "resourceVersion", "uid", "creationTimestamp", "generation",
                     "selfLink", "namespace", "name"}


class PatchError(Exception):
    pass


def list_key(field, items):
    """The key field of the list `field` whose items are `items`, or None."""
    candidates = LIST_KEYS.get(field)
    if not candidates:
        return None
    for item in items:
        if isinstance(item, dict):
            for key in candidates:
                if key in item:
                    return key
    return candidates[-1]


def _strip_directives(value):
    if isinstance(value, dict):
        return {k: _strip_directives(v) for k, v in value.items() if not k.startswith("$")}
    if isinstance(value, list):
        return [_strip_directives(v) for v in value]
    return value


def strategic_merge(original, patch):
    """`original` with the strategic merge patch `patch` applied (new objects)."""
    if not isinstance(patch, dict):
        return _strip_directives(patch)
    if not isinstance(original, dict):
        original = {}
    directive = patch.get("$patch")
    if directive == "replace":
        return _strip_directives(patch)
    result = copy.deepcopy(original)
    orders = {}
    for key, value in patch.items():
        if key in ("$patch", "$retainKeys"):
            continue
        if key.startswith("$setElementOrder/"):
            orders[key[len("$setElementOrder/"):]] = value
            continue
        if key.startswith("$deleteFromPrimitiveList/"):
            field = key[len("$deleteFromPrimitiveList/"):]
            if isinstance(result.get(field), list):
                result[field] = [v for v in result[field] if v not in value]
            continue
        if value is None:
            result.pop(key, None)
        elif isinstance(value, dict):
            if value.get("$patch") == "delete":
                result.pop(key, None)
            else:
                result[key] = strategic_merge(result.get(key), value)
        elif isinstance(value, list):
            existing = result.get(key) if isinstance(result.get(key), list) else []
            field_key = list_key(key, value + existing)
            if field_key is None:
                result[key] = _strip_directives(value)
            else:
                result[key] = _merge_keyed(existing, value, field_key)
        else:
            result[key] = value
    retain = patch.get("$retainKeys")
    if isinstance(retain, list):
        result = {k: v for k, v in result.items() if k in retain}
    for field, order in orders.items():
        if isinstance(result.get(field), list):
            result[field] = _ordered(result[field], order, list_key(field, result[field]))
    return result


def _merge_keyed(existing, patch_items, key):
    merged = copy.deepcopy(existing)
    for item in patch_items:
        if not isinstance(item, dict) or key not in item:
            if isinstance(item, dict) and item.get("$patch") == "replace":
                return _strip_directives([i for i in patch_items if i is not item])
            merged.append(_strip_directives(item))
            continue
        position = next((i for i, old in enumerate(merged)
                         if isinstance(old, dict) and old.get(key) == item[key]), None)
        if item.get("$patch") == "delete":
            if position is not None:
                del merged[position]
        elif position is None:
            merged.append(_strip_directives(item))
        else:
            merged[position] = strategic_merge(merged[position], item)
    return merged


def _ordered(items, order, key):
    """`items` in the order that $setElementOrder gives, the others after."""
    def identity(item):
        return item.get(key) if key and isinstance(item, dict) else item
    wanted = [identity(entry) for entry in order]
    placed = sorted((i for i in items if identity(i) in wanted), key=lambda i: wanted.index(identity(i)))
    return placed + [i for i in items if identity(i) not in wanted]


def merge_patch(original, patch):
    """RFC 7386."""
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    result = copy.deepcopy(original) if isinstance(original, dict) else {}
    for key, value in patch.items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = merge_patch(result.get(key), value)
    return result


def json_patch(original, operations):
    """RFC 6902: add, remove, replace, test, copy and move."""
    document = copy.deepcopy(original)

    def walk(pointer):
        if not pointer.startswith("/"):
            raise PatchError("invalid JSON pointer %r" % pointer)
        steps = [s.replace("~1", "/").replace("~0", "~") for s in pointer[1:].split("/")]
        parent = document
        for step in steps[:-1]:
            parent = parent[int(step)] if isinstance(parent, list) else parent[step]
        return parent, steps[-1]

    def get(pointer):
        parent, last = walk(pointer)
        return parent[int(last)] if isinstance(parent, list) else parent[last]

    def put(pointer, value, replace):
        parent, last = walk(pointer)
        if isinstance(parent, list):
            if last == "-":
                parent.append(value)
            elif replace:
                parent[int(last)] = value
            else:
                parent.insert(int(last), value)
        else:
            if replace and last not in parent:
                raise KeyError(last)
            parent[last] = value

    def remove(pointer):
        parent, last = walk(pointer)
        if isinstance(parent, list):
            del parent[int(last)]
        else:
            del parent[last]

    try:
        for operation in operations:
            op, path = operation.get("op"), operation.get("path", "")
            if op == "add":
                put(path, copy.deepcopy(operation["value"]), False)
            elif op == "remove":
                remove(path)
            elif op == "replace":
                put(path, copy.deepcopy(operation["value"]), True)
            elif op == "test":
                if get(path) != operation.get("value"):
                    raise PatchError("testing value %s failed" % path)
            elif op in ("copy", "move"):
                value = copy.deepcopy(get(operation["from"]))
                if op == "move":
                    remove(operation["from"])
                put(path, value, False)
            else:
                raise PatchError("Unexpected kind: %s" % op)
    except (KeyError, IndexError, ValueError, TypeError) as error:
        raise PatchError("doc is missing path: %s" % error)
    return document


# Field ownership.

def _owned_part(obj):
    """The part of an object that managers own: all but status and the
    server's metadata."""
    part = {k: v for k, v in obj.items() if k not in ("status", "apiVersion", "kind")}
    metadata = {k: v for k, v in (obj.get("metadata") or {}).items() if k not in _UNOWNED_METADATA}
    if metadata:
        part["metadata"] = metadata
    else:
        part.pop("metadata", None)
    return part


def _item_key(field, item):
    """The FieldsV1 key of a keyed list's item: {"name":"web"}."""
    candidates = LIST_KEYS.get(field, [])
    keys = {}
    for key in candidates:
        if key in item:
            keys[key] = item[key]
            if key in ("containerPort", "port"):
                keys["protocol"] = item.get("protocol", "TCP")
            break
    return json.dumps(keys, separators=(",", ":"), sort_keys=True) if keys else None


def leaves(obj):
    """{path: value} for every owned leaf of `obj`: scalars, atomic lists and
    empty maps; the items of keyed lists are walked into."""
    found = {}

    def walk(value, path):
        if isinstance(value, dict) and value:
            for key, child in value.items():
                walk(child, path + (("f", key),))
        elif isinstance(value, list) and path and path[-1][0] == "f" and path[-1][1] in LIST_KEYS \
                and all(isinstance(i, dict) and _item_key(path[-1][1], i) for i in value) and value:
            for item in value:
                item_path = path + (("k", _item_key(path[-1][1], item)),)
                found[item_path + ((".", ""),)] = None
                walk(item, item_path)
        else:
            found[path] = value

    walk(_owned_part(obj), ())
    return found


def value_at(obj, path):
    """The value at `path` in `obj`, or the marker _MISSING."""
    node = obj
    for kind, step in path:
        if kind == ".":
            return None
        if kind == "f":
            if not isinstance(node, dict) or step not in node:
                return _MISSING
            node = node[step]
        else:
            if not isinstance(node, list):
                return _MISSING
            key = json.loads(step)
            node = next((i for i in node if isinstance(i, dict)
                         and all(i.get(k, "TCP" if k == "protocol" else None) == v for k, v in key.items())),
                        _MISSING)
            if node is _MISSING:
                return _MISSING
    return node


_MISSING = object()


def _delete_path(obj, path):
    parent = value_at(obj, path[:-1]) if len(path) > 1 else obj
    kind, step = path[-1]
    if kind == "f" and isinstance(parent, dict):
        parent.pop(step, None)
    elif kind == "k" and isinstance(parent, list):
        key = json.loads(step)
        parent[:] = [i for i in parent if not (isinstance(i, dict) and all(
            i.get(k, "TCP" if k == "protocol" else None) == v for k, v in key.items()))]


def path_text(path):
    """A path as the API server's conflict messages show it:
    .spec.template.spec.containers[name="web"].image"""
    text = ""
    for kind, step in path:
        if kind == "f":
            text += "." + step
        elif kind == "k":
            key = json.loads(step)
            text += "[" + ",".join("%s=%s" % (k, json.dumps(v)) for k, v in key.items()) + "]"
    return text


def fields_v1(paths):
    """The FieldsV1 tree of a set of paths."""
    tree = {}
    for path in sorted(paths, key=lambda p: [s[1] for s in p]):
        node = tree
        for kind, step in path:
            name = "." if kind == "." else kind + ":" + step
            node = node.setdefault(name, {})
    return tree


def paths_of_fields_v1(tree):
    """The paths of a FieldsV1 tree (the inverse of fields_v1)."""
    found = set()

    def walk(node, path):
        for name, child in node.items():
            if name == ".":
                found.add(path + ((".", ""),))
                continue
            kind, _, step = name.partition(":")
            if kind == "k":
                step = json.dumps(json.loads(step), separators=(",", ":"), sort_keys=True)
            step_path = path + ((kind, step),)
            if child:
                walk(child, step_path)
            else:
                found.add(step_path)

    walk(tree or {}, ())
    return found


class Ownership:
    """The managers of one object: (manager, operation, apiVersion, time) and
    the paths each owns, in the order they first wrote."""

    def __init__(self):
        self.entries = []  # [manager, operation, apiVersion, time, set(paths)]

    @staticmethod
    def from_managed_fields(entries):
        """The ownership that a client wrote into metadata.managedFields."""
        ownership = Ownership()
        for entry in entries:
            ownership.entries.append([entry.get("manager", ""), entry.get("operation", "Update"),
                                      entry.get("apiVersion", ""), entry.get("time", ""),
                                      paths_of_fields_v1(entry.get("fieldsV1"))])
        return ownership

    def copy(self):
        clone = Ownership()
        clone.entries = [[m, o, a, t, set(p)] for m, o, a, t, p in self.entries]
        return clone

    def _entry(self, manager, operation, api_version, time):
        for entry in self.entries:
            if entry[0] == manager and entry[1] == operation:
                entry[2], entry[3] = api_version, time
                return entry
        entry = [manager, operation, api_version, time, set()]
        self.entries.append(entry)
        return entry

    def update(self, manager, api_version, time, before, after):
        """An update (create, replace, patch) by `manager` from `before` (None
        for a create) to `after`: it owns what it changed, and nobody owns
        what is gone."""
        new = leaves(after)
        old = leaves(before) if before is not None else {}
        changed = {p for p, v in new.items() if p not in old or old[p] != v}
        for entry in self.entries:
            entry[4] = {p for p in entry[4] if p in new and p not in changed}
        if changed:
            self._entry(manager, "Update", api_version, time)[4] |= changed
        self.entries = [e for e in self.entries if e[4]]

    def conflicts(self, manager, current, applied):
        """The (manager text, path) conflicts of applying `applied` as
        `manager` over `current`: a field it sets to another value that
        another manager owns."""
        found = []
        for path, value in leaves(applied).items():
            now = value_at(current, path)
            if now is _MISSING or now == value or path[-1][0] == ".":
                continue
            for entry in self.entries:
                if entry[0] == manager and entry[1] == "Apply":
                    continue
                if path in entry[4]:
                    who = '"%s"' % entry[0]
                    if entry[1] == "Update":
                        who += " using " + entry[2]
                    found.append((who, path))
        return found

    def apply(self, manager, api_version, time, current, applied, force):
        """Server-side apply of `applied` by `manager` over `current` (None
        when the object is new). Returns the merged object, or raises
        ApplyConflict."""
        conflicts = self.conflicts(manager, current, applied) if current is not None else []
        if conflicts and not force:
            raise ApplyConflict(conflicts)
        new_paths = set(leaves(applied))
        for who, path in conflicts:
            for entry in self.entries:
                entry[4].discard(path)
        if current is None:
            merged = copy.deepcopy(applied)
        else:
            merged = copy.deepcopy(current)
            mine = next((e for e in self.entries if e[0] == manager and e[1] == "Apply"), None)
            others = set()
            for entry in self.entries:
                if entry is not mine:
                    others |= entry[4]
            for path in sorted(mine[4] if mine else (), key=len, reverse=True):
                if path not in new_paths and path not in others and path[-1][0] != ".":
                    _delete_path(merged, path)
            merged = _apply_merge(merged, applied)
        entry = self._entry(manager, "Apply", api_version, time)
        entry[4] = new_paths
        self.entries = [e for e in self.entries if e[4]]
        return merged

    def managed_fields(self):
        return [{"manager": m, "operation": o, "apiVersion": a, "time": t,
                 "fieldsType": "FieldsV1", "fieldsV1": fields_v1(p)}
                for m, o, a, t, p in self.entries]


def _apply_merge(current, applied):
    """Merges an applied configuration into the live object: maps merged,
    keyed lists merged by key, other lists replaced."""
    if not isinstance(applied, dict) or not isinstance(current, dict):
        return copy.deepcopy(applied)
    result = copy.deepcopy(current)
    for key, value in applied.items():
        if isinstance(value, dict):
            result[key] = _apply_merge(result.get(key), value)
        elif isinstance(value, list) and key in LIST_KEYS and all(
                isinstance(i, dict) and _item_key(key, i) for i in value):
            existing = result.get(key) if isinstance(result.get(key), list) else []
            merged = []
            for item in value:
                old = next((o for o in existing if isinstance(o, dict)
                            and _item_key(key, o) == _item_key(key, item)), None)
                merged.append(_apply_merge(old, item) if old is not None else copy.deepcopy(item))
            kept = [o for o in existing if isinstance(o, dict)
                    and _item_key(key, o) not in {_item_key(key, i) for i in value}]
            result[key] = merged + kept
        else:
            result[key] = copy.deepcopy(value)
    return result


class ApplyConflict(Exception):
    def __init__(self, conflicts):
        super().__init__("apply conflict")
        self.conflicts = conflicts

    def message(self):
        if len(self.conflicts) == 1:
            who, path = self.conflicts[0]
            return "Apply failed with 1 conflict: conflict with %s: %s" % (who, path_text(path))
        lines = []
        for who in sorted({w for w, _ in self.conflicts}):
            lines.append("conflicts with %s:" % who)
            lines.extend("- " + path_text(p) for w, p in self.conflicts if w == who)
        return "Apply failed with %d conflicts: %s" % (len(self.conflicts), "\n".join(lines))

    def causes(self):
        return [{"type": "FieldManagerConflict", "message": "conflict with " + who,
                 "field": path_text(path)} for who, path in self.conflicts]
