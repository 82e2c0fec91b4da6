// Command gotemplate renders templates with Go's html/template, the way the
// deployment tool renders its configuration and manifests: the template is
// named "config", the data is a map from text to text, and the function
// table is either the manifest table or empty. It is the reference that the
// C++ engine is compared against.
//
// Usage:
//
//	gotemplate batch            cases on stdin, outcomes on stdout (framed)
//	gotemplate render [-funcs manifest|none] [-var NAME=VALUE]... FILE
//	gotemplate bench -template FILE [-renders N] [-funcs F] [-whole-only] [-vars FILE] [-var NAME=VALUE]...
//	gotemplate export -corpus DIR -out DIR [-min-bytes N]  corpus cases as files
//	gotemplate show CORPUS-DIR [FILTER]...  Go outcome of corpus cases
//
// Batch framing: every field is "<decimal byte count>\n<bytes>\n". A case is
// the fields name, funcs ("manifest" or "none"), template text, variable
// count, then that many name/value pairs. An outcome is the fields name,
// status ("ok", "parse" or "exec"), output (the partial output on an
// execution error) and error text (empty when ok).
package main

import (
	"bufio"
	"bytes"
	"errors"
	"flag"
	"fmt"
	"html/template"
	"io"
	"os"
	"strconv"
	"strings"
)

func manifestFuncs() template.FuncMap {
	return template.FuncMap{
		"ToUpper":    strings.ToUpper,
		"ToLower":    strings.ToLower,
		"Title":      strings.Title, //nolint:staticcheck // the manifests rely on its exact word rule
		"TrimPrefix": func(prefix, s string) string { return strings.TrimPrefix(s, prefix) },
		"TrimSuffix": func(suffix, s string) string { return strings.TrimSuffix(s, suffix) },
		"Replace":    func(old, new, s string) string { return strings.Replace(s, old, new, 1000) },
	}
}

type outcome struct {
	status string
	output []byte
	err    string
}

func parse(funcs, text string) (*template.Template, error) {
	t := template.New("config")
	switch funcs {
	case "manifest":
		t = t.Funcs(manifestFuncs())
	case "none":
	default:
		return nil, fmt.Errorf("gotemplate: unknown function table %q", funcs)
	}
	return t.Parse(text)
}

func render(funcs, text string, vars map[string]string) outcome {
	t, err := parse(funcs, text)
	if err != nil {
		return outcome{status: "parse", err: err.Error()}
	}
	var out bytes.Buffer
	if err := t.Execute(&out, vars); err != nil {
		return outcome{status: "exec", output: out.Bytes(), err: err.Error()}
	}
	return outcome{status: "ok", output: out.Bytes()}
}

func readField(r *bufio.Reader) ([]byte, error) {
	line, err := r.ReadString('\n')
	if err != nil {
		return nil, err
	}
	n, err := strconv.Atoi(strings.TrimSuffix(line, "\n"))
	if err != nil || n < 0 {
		return nil, fmt.Errorf("gotemplate: bad field length %q", line)
	}
	buf := make([]byte, n+1)
	if _, err := io.ReadFull(r, buf); err != nil {
		return nil, err
	}
	if buf[n] != '\n' {
		return nil, errors.New("gotemplate: field not terminated by a newline")
	}
	return buf[:n], nil
}

func writeField(w *bufio.Writer, b []byte) {
	w.WriteString(strconv.Itoa(len(b)))
	w.WriteByte('\n')
	w.Write(b)
	w.WriteByte('\n')
}

func batch() error {
	r := bufio.NewReader(os.Stdin)
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	for {
		name, err := readField(r)
		if err == io.EOF {
			return nil
		}
		if err != nil {
			return err
		}
		var fields [3][]byte
		for i := range fields {
			if fields[i], err = readField(r); err != nil {
				return err
			}
		}
		count, err := strconv.Atoi(string(fields[2]))
		if err != nil {
			return fmt.Errorf("gotemplate: bad variable count %q", fields[2])
		}
		vars := make(map[string]string, count)
		for i := 0; i < count; i++ {
			k, err := readField(r)
			if err != nil {
				return err
			}
			v, err := readField(r)
			if err != nil {
				return err
			}
			vars[string(k)] = string(v)
		}
		o := render(string(fields[0]), string(fields[1]), vars)
		writeField(w, name)
		writeField(w, []byte(o.status))
		writeField(w, o.output)
		writeField(w, []byte(o.err))
	}
}

type varFlags map[string]string

func (v varFlags) String() string { return "" }
func (v varFlags) Set(s string) error {
	name, value, ok := strings.Cut(s, "=")
	if !ok {
		return errors.New("want NAME=VALUE")
	}
	v[name] = value
	return nil
}

func renderCommand(args []string) error {
	fs := flag.NewFlagSet("render", flag.ExitOnError)
	funcs := fs.String("funcs", "manifest", "function table: manifest or none")
	vars := varFlags{}
	fs.Var(vars, "var", "a variable NAME=VALUE (repeatable)")
	fs.Parse(args)
	if fs.NArg() != 1 {
		return errors.New("render: want one template file")
	}
	text, err := os.ReadFile(fs.Arg(0))
	if err != nil {
		return err
	}
	o := render(*funcs, string(text), vars)
	fmt.Printf("status: %s\n", o.status)
	if o.err != "" {
		fmt.Printf("error: %s\n", o.err)
	}
	fmt.Printf("output: %q\n", o.output)
	return nil
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: gotemplate batch | render [flags] FILE | bench [flags] | export [flags] | show DIR")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "batch":
		err = batch()
	case "render":
		err = renderCommand(os.Args[2:])
	case "show":
		err = showCommand(os.Args[2:])
	case "bench":
		err = benchCommand(os.Args[2:])
	case "export":
		err = exportCommand(os.Args[2:])
	default:
		err = fmt.Errorf("unknown command %q", os.Args[1])
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "gotemplate:", err)
		os.Exit(1)
	}
}
