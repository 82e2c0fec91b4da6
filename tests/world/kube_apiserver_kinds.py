"""The kinds that tests/world/kube-apiserver serves: the built-in resources
the tests use, the custom resources of the CustomResourceDefinitions applied
to it, their discovery documents, and the few validations whose 422 answers
a test needs (names, containers, selectors).

A Resource is one group/version/plural; several versions of a group share one
storage (autoscaling/v1 and v2 serve the same HorizontalPodAutoscalers), so
objects are stored by (group, plural) and served with the asked version.
"""
import re

ALL_VERBS = ["create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"]


class Resource:
    def __init__(self, group, version, plural, kind, namespaced, short_names=(), singular="",
                 status=False, generation=False, storage_group=None, crd=False):
        self.group = group
        self.version = version
        self.plural = plural
        self.kind = kind
        self.namespaced = namespaced
        self.short_names = list(short_names)
        self.singular = singular or kind.lower()
        # Whether a status subresource exists: then writes to the object keep
        # its status, and /status writes only that.
        self.status = status
        # Whether metadata.generation is kept (and raised when spec changes).
        self.generation = generation
        self.storage_group = storage_group if storage_group is not None else group
        self.crd = crd

    @property
    def group_version(self):
        return self.version if not self.group else self.group + "/" + self.version

    def group_resource(self):
        """As the API server's messages name it: "configmaps", "deployments.apps"."""
        return self.plural if not self.group else self.plural + "." + self.group

    def group_kind(self):
        """As the API server's Invalid messages name it: "ConfigMap", "Deployment.apps"."""
        return self.kind if not self.group else self.kind + "." + self.group

    def discovery(self):
        entries = [{
            "name": self.plural, "singularName": self.singular, "namespaced": self.namespaced,
            "kind": self.kind, "verbs": ALL_VERBS,
        }]
        if self.short_names:
            entries[0]["shortNames"] = self.short_names
        if self.status:
            entries.append({"name": self.plural + "/status", "singularName": "",
                            "namespaced": self.namespaced, "kind": self.kind,
                            "verbs": ["get", "patch", "update"]})
        if self.kind == "Pod":
            entries.append({"name": "pods/log", "singularName": "", "namespaced": True,
                            "kind": "Pod", "verbs": ["get"]})
        return entries


def _builtin():
    R = Resource
    table = [
        R("", "v1", "namespaces", "Namespace", False, ["ns"], status=True),
        R("", "v1", "configmaps", "ConfigMap", True, ["cm"]),
        R("", "v1", "secrets", "Secret", True),
        R("", "v1", "services", "Service", True, ["svc"], status=True),
        R("", "v1", "serviceaccounts", "ServiceAccount", True, ["sa"]),
        R("", "v1", "pods", "Pod", True, ["po"], status=True),
        R("", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", True, ["pvc"], status=True),
        R("", "v1", "events", "Event", True, ["ev"]),
        R("apps", "v1", "deployments", "Deployment", True, ["deploy"], status=True, generation=True),
        R("apps", "v1", "statefulsets", "StatefulSet", True, ["sts"], status=True, generation=True),
        R("apps", "v1", "daemonsets", "DaemonSet", True, ["ds"], status=True, generation=True),
        R("apps", "v1", "replicasets", "ReplicaSet", True, ["rs"], status=True, generation=True),
        R("batch", "v1", "jobs", "Job", True, status=True, generation=True),
        R("batch", "v1", "cronjobs", "CronJob", True, ["cj"], status=True, generation=True),
        R("batch", "v1beta1", "cronjobs", "CronJob", True, ["cj"], status=True, generation=True),
        R("autoscaling", "v2", "horizontalpodautoscalers", "HorizontalPodAutoscaler", True, ["hpa"],
          status=True, generation=True),
        R("autoscaling", "v1", "horizontalpodautoscalers", "HorizontalPodAutoscaler", True, ["hpa"],
          status=True, generation=True),
        R("autoscaling", "v2beta2", "horizontalpodautoscalers", "HorizontalPodAutoscaler", True,
          ["hpa"], status=True, generation=True),
        R("policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", True, ["pdb"], status=True,
          generation=True),
        R("policy", "v1beta1", "poddisruptionbudgets", "PodDisruptionBudget", True, ["pdb"],
          status=True, generation=True),
        R("rbac.authorization.k8s.io", "v1", "roles", "Role", True),
        R("rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", True),
        R("rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", False),
        R("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding", False),
        R("coordination.k8s.io", "v1", "leases", "Lease", True),
        R("apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition",
          False, ["crd", "crds"], status=True, generation=True),
        R("networking.k8s.io", "v1", "ingresses", "Ingress", True, ["ing"], status=True,
          generation=True),
        R("networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", True, ["netpol"],
          generation=True),
        R("storage.k8s.io", "v1", "storageclasses", "StorageClass", False, ["sc"]),
        R("scheduling.k8s.io", "v1", "priorityclasses", "PriorityClass", False, ["pc"]),
        R("admissionregistration.k8s.io", "v1", "mutatingwebhookconfigurations",
          "MutatingWebhookConfiguration", False, generation=True),
        R("admissionregistration.k8s.io", "v1", "validatingwebhookconfigurations",
          "ValidatingWebhookConfiguration", False, generation=True),
        R("apiregistration.k8s.io", "v1", "apiservices", "APIService", False, status=True),
        R("events.k8s.io", "v1", "events", "Event", True, ["ev"]),
    ]
    return table


BUILTIN = _builtin()
# The preferred version of each group: the first listed above.
PREFERRED = {}
for _resource in BUILTIN:
    PREFERRED.setdefault(_resource.group, _resource.version)


def crd_resources(crd):
    """The Resources that a stored CustomResourceDefinition serves."""
    spec = crd.get("spec", {})
    names = spec.get("names", {})
    group = spec.get("group", "")
    found = []
    for version in spec.get("versions", []):
        if not version.get("served", True):
            continue
        found.append(Resource(group, version.get("name", ""), names.get("plural", ""),
                              names.get("kind", ""), spec.get("scope") != "Cluster",
                              names.get("shortNames", []), names.get("singular", ""),
                              status="status" in (version.get("subresources") or {}),
                              generation=True, crd=True))
    return found


def served(crds):
    """Every Resource served now: the built-in ones, then the custom ones."""
    resources = list(BUILTIN)
    for crd in crds:
        resources.extend(crd_resources(crd))
    return resources


def group_versions(resources):
    """{group: [version, ...]} in serving order, the preferred version first."""
    groups = {}
    for resource in resources:
        versions = groups.setdefault(resource.group, [])
        if resource.version not in versions:
            versions.append(resource.version)
    return groups


def api_versions():
    return {"kind": "APIVersions", "versions": ["v1"],
            "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1"}]}


def api_group_list(resources):
    groups = []
    for group, versions in group_versions(resources).items():
        if not group:
            continue
        entries = [{"groupVersion": group + "/" + v, "version": v} for v in versions]
        groups.append({"name": group, "versions": entries, "preferredVersion": entries[0]})
    return {"kind": "APIGroupList", "apiVersion": "v1", "groups": groups}


def api_group(resources, group):
    versions = group_versions(resources).get(group)
    if not versions:
        return None
    entries = [{"groupVersion": group + "/" + v, "version": v} for v in versions]
    return {"kind": "APIGroup", "apiVersion": "v1", "name": group, "versions": entries,
            "preferredVersion": entries[0]}


def api_resource_list(resources, group, version):
    entries = []
    for resource in resources:
        if resource.group == group and resource.version == version:
            entries.extend(resource.discovery())
    if not entries:
        return None
    return {"kind": "APIResourceList", "apiVersion": "v1",
            "groupVersion": version if not group else group + "/" + version, "resources": entries}


# Validation: what the API server refuses with 422 Invalid, as field errors
# (field, type, the error's body as the API server words it).

_SUBDOMAIN = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$")
_LABEL = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?$")
SUBDOMAIN_MESSAGE = ("a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
                     "characters, '-' or '.', and must start and end with an alphanumeric character "
                     "(e.g. 'example.com', regex used for validation is "
                     "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')")
LABEL_MESSAGE = ("a lowercase RFC 1123 label must consist of lower case alphanumeric characters or "
                 "'-', and must start and end with an alphanumeric character (e.g. 'my-name',  or "
                 "'123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')")
# Kinds whose names must be DNS labels rather than subdomains.
_LABEL_NAMED = {"Namespace", "Service"}
_POD_TEMPLATE_KINDS = {"Deployment", "StatefulSet", "DaemonSet", "ReplicaSet", "Job"}


def go_value(value):
    """A value as Go's %v / %q shows it in a field error."""
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, dict):
        return "map[string]string{" + ", ".join(
            go_value(k) + ":" + go_value(v) for k, v in sorted(value.items())) + "}"
    return str(value)


def required(field):
    return {"field": field, "type": "FieldValueRequired", "message": "Required value"}


def invalid(field, value, detail):
    return {"field": field, "type": "FieldValueInvalid",
            "message": "Invalid value: " + go_value(value) + ": " + detail}


def _containers(spec, prefix):
    errors = []
    containers = spec.get("containers") if isinstance(spec, dict) else None
    if not containers:
        return [required(prefix + ".containers")]
    for i, container in enumerate(containers):
        where = "%s.containers[%d]" % (prefix, i)
        if not container.get("name"):
            errors.append(required(where + ".name"))
        if not container.get("image"):
            errors.append(required(where + ".image"))
    return errors


def validate(resource, obj):
    """The field errors of `obj`, a list of causes; empty when it is valid."""
    errors = []
    metadata = obj.get("metadata") or {}
    name = metadata.get("name", "")
    if not name:
        errors.append({"field": "metadata.name", "type": "FieldValueRequired",
                       "message": "Required value: name or generateName is required"})
    elif resource.kind in _LABEL_NAMED and not (_LABEL.match(name) and len(name) <= 63):
        errors.append(invalid("metadata.name", name, LABEL_MESSAGE))
    elif not resource.crd and resource.kind not in _LABEL_NAMED and not (
            _SUBDOMAIN.match(name) and len(name) <= 253):
        errors.append(invalid("metadata.name", name, SUBDOMAIN_MESSAGE))
    spec = obj.get("spec") or {}
    if resource.kind == "Pod":
        errors.extend(_containers(spec, "spec"))
    elif resource.kind in _POD_TEMPLATE_KINDS:
        template = spec.get("template") or {}
        if resource.group == "apps":
            selector = (spec.get("selector") or {}).get("matchLabels")
            labels = (template.get("metadata") or {}).get("labels") or {}
            if not spec.get("selector"):
                errors.append(required("spec.selector"))
            elif selector and any(labels.get(k) != v for k, v in selector.items()):
                errors.append(invalid("spec.template.metadata.labels", labels,
                                      "`selector` does not match template `labels`"))
        errors.extend(_containers(template.get("spec"), "spec.template.spec"))
    return errors


def field_error_text(cause):
    return cause["field"] + ": " + cause["message"]
