// vcsim serves govmomi's vSphere simulator on loopback for the tests and benchmarks, with an
// inventory chosen by flags. It prints, one per line on standard output:
//
//	SDK <url>                  the /sdk address (http:// or https://)
//	COUNT <url>                GET answers the number of requests served so far (itself excluded)
//	CERT <file>                with -tls and -cert-out: the PEM certificate the listener presents
//	VM <json>                  one line per VirtualMachine, sorted by name (see vmLine)
//	READY                      the inventory is final; nothing was counted before this line
//
// It runs until SIGTERM or SIGINT, or until standard input closes; then it prints
// "REQUESTS <n>" and exits 0. A line "count" on standard input prints "REQUESTS <n>" at once,
// a line "logins" "LOGINS <n>": the SessionManager Login calls among those requests.
// These lines change the inventory behind its clients' backs, each answered by one line, "OK"
// (with the new VM's reference after create) or "ERR <why>"; their own SOAP calls go to a
// listener of their own and are not counted:
//
//	destroy NAME               powers the VM off and destroys it
//	create NAME                a new VM in the first cluster's root pool and its datacenter's vm folder
//	reconfig NAME CPU MB       sets the VM's vCPUs and memory
//	move NAME POOL             relocates the VM into the resource pool named POOL
//
// RetrievePropertiesEx honours options.maxObjects as a vCenter does: the rest of the objects
// come from ContinueRetrievePropertiesEx with the answer's token.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/json"
	"encoding/pem"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"net/http"
	"net/url"
	"os"
	"os/signal"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/vmware/govmomi"
	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// loginCall is the start of a Login element in a SOAP body, with or without a namespace prefix.
var loginCall = regexp.MustCompile(`<([A-Za-z0-9_]+:)?Login[\s>/]`)

// listFlag collects a repeatable flag; each use may also hold comma-separated entries.
type listFlag []string

func (l *listFlag) String() string { return strings.Join(*l, ",") }
func (l *listFlag) Set(v string) error {
	for _, e := range strings.Split(v, ",") {
		if e = strings.TrimSpace(e); e != "" {
			*l = append(*l, e)
		}
	}
	return nil
}

// mapFlag collects repeatable NAME=VALUE entries (no comma splitting: values may hold commas).
type mapFlag map[string]string

func (m mapFlag) String() string { return "" }
func (m mapFlag) Set(v string) error {
	i := strings.Index(v, "=")
	if i <= 0 {
		return fmt.Errorf("want NAME=VALUE, got %q", v)
	}
	m[v[:i]] = v[i+1:]
	return nil
}

type vmLine struct {
	Moref          string  `json:"moref"`
	Name           string  `json:"name"`
	Folder         string  `json:"folder"`
	ResourcePool   string  `json:"resource_pool"`
	Datacenter     string  `json:"datacenter"`
	DatacenterName string  `json:"datacenter_name"`
	Cluster        string  `json:"cluster"`
	Host           string  `json:"host"`
	NumCPU         int32   `json:"num_cpu"`
	MemoryMB       int32   `json:"memory_mb"`
	Disks          []int64 `json:"disks"`
	PowerState     string  `json:"power_state"`
	Template       bool    `json:"template"`
	HasConfig      bool    `json:"has_config"`
	ManagedByKey   string  `json:"managed_by_key,omitempty"`
	ManagedByType  string  `json:"managed_by_type,omitempty"`
	UUID           string  `json:"uuid"`
}

// cleanup removes the simulator's datastore directories; os.Exit skips deferred calls.
var cleanup = func() {}

func die(format string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, "vcsim: "+format+"\n", a...)
	cleanup()
	os.Exit(1)
}

func main() {
	var (
		listen    = flag.String("listen", "127.0.0.1:0", "address to listen on (loopback only)")
		useTLS    = flag.Bool("tls", false, "serve https with a self-signed certificate of its own (see loopbackCertificate)")
		certOut   = flag.String("cert-out", "", "with -tls: write the server certificate (PEM) here")
		user      = flag.String("user", "", "with -pass: the only user name that may log in (default: any non-empty)")
		pass      = flag.String("pass", "", "with -user: the only password that may log in")
		dcs       = flag.Int("dc", 1, "datacenters")
		clusters  = flag.Int("cluster", 1, "clusters per datacenter")
		hosts     = flag.Int("host", 3, "hosts per cluster")
		alone     = flag.Int("standalone-host", 1, "standalone hosts per datacenter")
		vms       = flag.Int("vm", 2, "VMs per standalone host and per cluster")
		pools     = flag.Int("pool", 0, "child resource pools per cluster (VMs stay in the root pool)")
		folders   = flag.Int("folder", 0, "datacenters placed in a folder F<n> (their vm folder gets a sub-folder too)")
		delayMs   = flag.Int("delay", 0, "milliseconds to delay every SOAP call")
		methDelay = mapFlag{}
		off       listFlag
		templates listFlag
		noConfig  listFlag
		place     = mapFlag{}
		disks     = mapFlag{}
		hw        = mapFlag{}
		managedBy = mapFlag{}
		rename    = mapFlag{}
		diskBytes = flag.Int64("disk-bytes", 10<<30, "capacityInBytes of each VM's one default disk")
	)
	flag.Var(&off, "off", "VM names to power off (repeatable, comma-separated)")
	flag.Var(&templates, "template", "VM names to mark as templates (no resource pool)")
	flag.Var(&noConfig, "no-config", "VM names whose config is removed")
	flag.Var(place, "place", "NAME=A/B: move VM NAME into folder A/B below its datacenter's vm folder (created as needed)")
	flag.Var(disks, "disks", "NAME=B1:B2:...: the VM's disks and their capacities in bytes (empty: no disks)")
	flag.Var(hw, "hw", "NAME=CPUS:MEMORYMB")
	flag.Var(managedBy, "managed-by", "NAME=EXTENSIONKEY:TYPE: set config.managedBy")
	flag.Var(rename, "rename", "NAME=NEWNAME: rename a VM after placing it (other flags use the old name)")
	flag.Var(methDelay, "method-delay", "METHOD=MS: delay one SOAP method (e.g. RetrievePropertiesEx=5000)")
	flag.Parse()

	if (*user == "") != (*pass == "") {
		die("-user and -pass go together")
	}
	if host, _, err := net.SplitHostPort(*listen); err != nil || !net.ParseIP(host).IsLoopback() {
		die("-listen must be a loopback address with a port, got %q", *listen)
	}

	model := simulator.VPX()
	model.Datacenter = *dcs
	model.Cluster = *clusters
	model.ClusterHost = *hosts
	model.Host = *alone
	model.Machine = *vms
	model.Pool = *pools
	model.Folder = *folders
	if err := model.Create(); err != nil {
		die("creating the inventory: %v", err)
	}
	cleanup = model.Remove
	defer model.Remove()

	paged := &pagedCollector{}
	paged.Self = simulator.Map.Get(vim25.ServiceInstance).(*simulator.ServiceInstance).Content.PropertyCollector
	simulator.Map.Put(paged)

	svc := model.Service
	svc.Listen = &url.URL{Host: "127.0.0.1:0"}
	if *user != "" {
		svc.Listen.User = url.UserPassword(*user, *pass)
	}
	if *useTLS {
		svc.TLS = new(tls.Config)
	}
	// The simulator's own listener is only needed to set the service up; requests are served by
	// ours so that each one can be counted.
	inner := svc.NewServer()
	var tlsConfig *tls.Config
	if *useTLS {
		cert, err := loopbackCertificate()
		if err != nil {
			die("making a certificate: %v", err)
		}
		tlsConfig = &tls.Config{Certificates: []tls.Certificate{cert}}
	}
	inner.Close()
	if *user != "" {
		// NewServer replaced Listen; the session manager checks logins against Listen.User.
		svc.Listen.User = url.UserPassword(*user, *pass)
	}

	var requests, logins int64
	counting := atomic.Bool{}
	mux := http.NewServeMux()
	mux.HandleFunc("/count", func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintf(w, "%d\n", atomic.LoadInt64(&requests))
	})
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		if counting.Load() {
			atomic.AddInt64(&requests, 1)
			if body, err := io.ReadAll(r.Body); err == nil {
				if loginCall.Match(body) {
					atomic.AddInt64(&logins, 1)
				}
				r.Body = io.NopCloser(bytes.NewReader(body))
			}
		}
		svc.ServeMux.ServeHTTP(w, r)
	})

	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		die("listen: %v", err)
	}
	scheme := "http"
	if tlsConfig != nil {
		ln = tls.NewListener(ln, tlsConfig)
		scheme = "https"
	}
	server := &http.Server{Handler: mux}
	go func() { _ = server.Serve(ln) }()
	base := scheme + "://" + ln.Addr().String()
	sdk, _ := url.Parse(base + "/sdk")

	// The stdin commands' own way in, past the counting.
	quiet, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		die("listen: %v", err)
	}
	if tlsConfig != nil {
		quiet = tls.NewListener(quiet, tlsConfig)
	}
	go func() { _ = (&http.Server{Handler: svc.ServeMux}).Serve(quiet) }()
	quietSdk, _ := url.Parse(scheme + "://" + quiet.Addr().String() + "/sdk")

	loginUser, loginPass := "user", "pass"
	if *user != "" {
		loginUser, loginPass = *user, *pass
	}
	shape(sdk, loginUser, loginPass, place, off)

	lines := edit(*diskBytes, disks, hw, managedBy, templates, noConfig, rename)

	model.DelayConfig.Delay = *delayMs
	if len(methDelay) > 0 {
		model.DelayConfig.MethodDelay = map[string]int{}
		for m, v := range methDelay {
			ms, err := strconv.Atoi(v)
			if err != nil {
				die("-method-delay %s: %v", m, err)
			}
			model.DelayConfig.MethodDelay[m] = ms
		}
	}

	out := bufio.NewWriter(os.Stdout)
	fmt.Fprintf(out, "SDK %s\n", sdk.String())
	fmt.Fprintf(out, "COUNT %s/count\n", base)
	if tlsConfig != nil && *certOut != "" {
		der := tlsConfig.Certificates[0].Certificate[0]
		pemText := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})
		if err := os.WriteFile(*certOut, pemText, 0o644); err != nil {
			die("writing %s: %v", *certOut, err)
		}
		fmt.Fprintf(out, "CERT %s\n", *certOut)
	}
	for _, l := range lines {
		b, _ := json.Marshal(l)
		fmt.Fprintf(out, "VM %s\n", b)
	}
	counting.Store(true)
	fmt.Fprintln(out, "READY")
	out.Flush()

	var once sync.Once
	done := make(chan struct{})
	finish := func() { once.Do(func() { close(done) }) }
	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGTERM, syscall.SIGINT)
	go func() { <-sigs; finish() }()
	go func() {
		in := bufio.NewScanner(os.Stdin)
		cmd := &commander{sdk: quietSdk, user: loginUser, pass: loginPass}
		for in.Scan() {
			line := strings.TrimSpace(in.Text())
			switch line {
			case "count":
				fmt.Printf("REQUESTS %d\n", atomic.LoadInt64(&requests))
			case "logins":
				fmt.Printf("LOGINS %d\n", atomic.LoadInt64(&logins))
			case "":
			default:
				fmt.Println(cmd.run(strings.Fields(line)))
			}
		}
		finish()
	}()
	<-done
	_ = ln.Close()
	fmt.Printf("REQUESTS %d\n", atomic.LoadInt64(&requests))
}

// loopbackCertificate is a fresh self-signed certificate for 127.0.0.1, ::1 and localhost, its own
// CA, so that a client can verify this one simulator with it as its CA file (and no other). The
// simulator's built-in certificate has a 1024-bit RSA key, which OpenSSL refuses to verify.
func loopbackCertificate() (tls.Certificate, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	serial, err := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 62))
	if err != nil {
		return tls.Certificate{}, err
	}
	now := time.Now()
	template := x509.Certificate{
		SerialNumber:          serial,
		Subject:               pkix.Name{CommonName: "vcsim", Organization: []string{"vcsim test"}},
		NotBefore:             now.Add(-time.Hour),
		NotAfter:              now.Add(24 * time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
		IPAddresses:           []net.IP{net.ParseIP("127.0.0.1"), net.IPv6loopback},
		DNSNames:              []string{"localhost"},
	}
	der, err := x509.CreateCertificate(rand.Reader, &template, &template, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}

// shape moves VMs into nested folders and powers VMs off through the SOAP API, as a client would.
func shape(sdk *url.URL, user, pass string, place mapFlag, off listFlag) {
	if len(place) == 0 && len(off) == 0 {
		return
	}
	ctx := context.Background()
	u := *sdk
	u.User = url.UserPassword(user, pass)
	c, err := govmomi.NewClient(ctx, &u, true)
	if err != nil {
		die("connecting to the simulator: %v", err)
	}
	defer func() { _ = c.Logout(ctx) }()

	names := make([]string, 0, len(place))
	for n := range place {
		names = append(names, n)
	}
	sort.Strings(names)
	for _, name := range names {
		vm := findVM(name)
		dc := datacenterOf(vm)
		folder := object.NewFolder(c.Client, dc.VmFolder)
		for _, part := range strings.Split(place[name], "/") {
			if part == "" {
				continue
			}
			folder = childFolder(ctx, folder, part)
		}
		task, err := folder.MoveInto(ctx, []types.ManagedObjectReference{vm.Reference()})
		if err == nil {
			err = task.Wait(ctx)
		}
		if err != nil {
			die("moving %s into %s: %v", name, place[name], err)
		}
	}
	for _, name := range off {
		vm := object.NewVirtualMachine(c.Client, findVM(name).Reference())
		task, err := vm.PowerOff(ctx)
		if err == nil {
			err = task.Wait(ctx)
		}
		if err != nil {
			die("powering off %s: %v", name, err)
		}
	}
}

func childFolder(ctx context.Context, parent *object.Folder, name string) *object.Folder {
	p := simulator.Map.Get(parent.Reference()).(*simulator.Folder)
	for _, ref := range p.ChildEntity {
		if f, ok := simulator.Map.Get(ref).(*simulator.Folder); ok && f.Name == name {
			return object.NewFolder(parent.Client(), ref)
		}
	}
	f, err := parent.CreateFolder(ctx, name)
	if err != nil {
		die("creating folder %s: %v", name, err)
	}
	return f
}

func findVM(name string) *simulator.VirtualMachine {
	for _, e := range simulator.Map.All("VirtualMachine") {
		if vm := e.(*simulator.VirtualMachine); vm.Name == name {
			return vm
		}
	}
	die("no VM named %q (names look like DC0_H0_VM0 or DC0_C0_RP0_VM0)", name)
	return nil
}

func datacenterOf(e mo.Entity) *simulator.Datacenter {
	for p := e.Entity().Parent; p != nil; {
		obj := simulator.Map.Get(*p)
		if dc, ok := obj.(*simulator.Datacenter); ok {
			return dc
		}
		p = obj.(mo.Entity).Entity().Parent
	}
	die("%s lies in no datacenter", e.Entity().Name)
	return nil
}

// folderPath is the path from the datacenter's top VM folder down to the VM's folder: "/vm/A".
func folderPath(vm *simulator.VirtualMachine) string {
	path := ""
	for p := vm.Parent; p != nil && p.Type != "Datacenter"; {
		f := simulator.Map.Get(*p).(*simulator.Folder)
		if f.Name != "" {
			path = "/" + f.Name + path
		}
		p = f.Parent
	}
	return path
}

func entityName(ref *types.ManagedObjectReference) string {
	if ref == nil {
		return ""
	}
	if e, ok := simulator.Map.Get(*ref).(mo.Entity); ok {
		return e.Entity().Name
	}
	return ""
}

// edit sets what the SOAP API cannot set on a simulated VM (disk capacities in bytes, sizes,
// managed-by, template, no config) straight on the objects, then describes every VM.
func edit(diskBytes int64, disks, hw, managedBy mapFlag, templates, noConfig listFlag,
	rename mapFlag) []vmLine {
	has := func(l listFlag, n string) bool {
		for _, e := range l {
			if e == n {
				return true
			}
		}
		return false
	}
	for _, m := range []mapFlag{disks, hw, managedBy, rename} {
		for n := range m {
			findVM(n)
		}
	}
	for _, l := range []listFlag{templates, noConfig} {
		for _, n := range l {
			findVM(n)
		}
	}

	var lines []vmLine
	for _, e := range simulator.Map.All("VirtualMachine") {
		vm := e.(*simulator.VirtualMachine)
		name := vm.Name
		sizes := []int64{diskBytes}
		if v, ok := disks[name]; ok {
			sizes = nil
			for _, s := range strings.Split(v, ":") {
				if s == "" {
					continue
				}
				n, err := strconv.ParseInt(s, 10, 64)
				if err != nil {
					die("-disks %s: %v", name, err)
				}
				sizes = append(sizes, n)
			}
		}
		setDisks(vm, sizes)
		if v, ok := hw[name]; ok {
			var cpu, mem int32
			if _, err := fmt.Sscanf(v, "%d:%d", &cpu, &mem); err != nil {
				die("-hw %s: want CPUS:MEMORYMB", name)
			}
			vm.Config.Hardware.NumCPU = cpu
			vm.Config.Hardware.MemoryMB = mem
			vm.Summary.Config.NumCpu = cpu
			vm.Summary.Config.MemorySizeMB = mem
		}
		if v, ok := managedBy[name]; ok {
			key, typ, _ := strings.Cut(v, ":")
			vm.Config.ManagedBy = &types.ManagedByInfo{ExtensionKey: key, Type: typ}
		}
		if has(templates, name) {
			vm.Config.Template = true
			vm.Summary.Config.Template = true
			vm.ResourcePool = nil
		}

		line := vmLine{
			Moref:        vm.Self.Value,
			Folder:       folderPath(vm),
			ResourcePool: entityName(vm.ResourcePool),
			PowerState:   string(vm.Runtime.PowerState),
			NumCPU:       vm.Config.Hardware.NumCPU,
			MemoryMB:     vm.Config.Hardware.MemoryMB,
			Disks:        sizes,
			Template:     vm.Config.Template,
			HasConfig:    true,
			UUID:         vm.Config.Uuid,
		}
		if line.Disks == nil {
			line.Disks = []int64{}
		}
		if vm.Config.ManagedBy != nil {
			line.ManagedByKey = vm.Config.ManagedBy.ExtensionKey
			line.ManagedByType = vm.Config.ManagedBy.Type
		}
		dc := datacenterOf(vm)
		line.Datacenter, line.DatacenterName = dc.Self.Value, dc.Name
		if vm.Runtime.Host != nil {
			host := simulator.Map.Get(*vm.Runtime.Host).(*simulator.HostSystem)
			line.Host = host.Name
			line.Cluster = entityName(host.Parent)
		}
		if has(noConfig, name) {
			vm.Config = nil
			line.HasConfig = false
			line.NumCPU, line.MemoryMB, line.Disks, line.Template = 0, 0, []int64{}, false
			line.ManagedByKey, line.ManagedByType = "", ""
		}
		if v, ok := rename[name]; ok {
			vm.Name = v
			vm.Summary.Config.Name = v
			if vm.Config != nil {
				vm.Config.Name = v
			}
		}
		line.Name = vm.Name
		lines = append(lines, line)
	}
	sort.Slice(lines, func(i, j int) bool { return lines[i].Name < lines[j].Name })
	return lines
}

// setDisks replaces the VM's virtual disks by disks of the given capacities, modelled on the
// simulator's own first disk (controller, backing, datastore).
func setDisks(vm *simulator.VirtualMachine, sizes []int64) {
	var model *types.VirtualDisk
	var others []types.BaseVirtualDevice
	maxKey := int32(0)
	for _, d := range vm.Config.Hardware.Device {
		if k := d.GetVirtualDevice().Key; k > maxKey {
			maxKey = k
		}
		if disk, ok := d.(*types.VirtualDisk); ok {
			if model == nil {
				model = disk
			}
			continue
		}
		others = append(others, d)
	}
	if model == nil {
		die("%s has no disk to model others on", vm.Name)
	}
	devices := others
	for i, size := range sizes {
		disk := *model
		if i > 0 {
			maxKey++
			disk.Key = maxKey
			unit := int32(i)
			if disk.UnitNumber != nil {
				unit = *disk.UnitNumber + int32(i)
				if unit >= 7 { // unit 7 is the SCSI controller's own
					unit++
				}
			}
			disk.UnitNumber = &unit
		}
		disk.CapacityInBytes = size
		disk.CapacityInKB = size / 1024
		if b, ok := model.Backing.(*types.VirtualDiskFlatVer2BackingInfo); ok {
			nb := *b
			if i > 0 {
				nb.FileName = strings.TrimSuffix(b.FileName, "disk1.vmdk") + fmt.Sprintf("disk%d.vmdk", i+1)
			}
			disk.Backing = &nb
		}
		devices = append(devices, &disk)
	}
	vm.Config.Hardware.Device = devices
}

// pagedCollector is the simulator's property collector with options.maxObjects honoured: the
// simulator itself answers every object at once and never hands out a token.
type pagedCollector struct {
	simulator.PropertyCollector

	mu      sync.Mutex
	pending map[string]pendingPage
	next    int
}

type pendingPage struct {
	objects []types.ObjectContent
	size    int
}

func (pc *pagedCollector) RetrievePropertiesEx(ctx *simulator.Context, r *types.RetrievePropertiesEx) soap.HasFault {
	res := pc.PropertyCollector.RetrievePropertiesEx(ctx, r)
	body, ok := res.(*methods.RetrievePropertiesExBody)
	if !ok || body.Fault_ != nil || body.Res == nil || body.Res.Returnval == nil || r.Options.MaxObjects <= 0 {
		return res
	}
	pc.page(body.Res.Returnval, int(r.Options.MaxObjects))
	return body
}

func (pc *pagedCollector) ContinueRetrievePropertiesEx(ctx *simulator.Context, r *types.ContinueRetrievePropertiesEx) soap.HasFault {
	body := &methods.ContinueRetrievePropertiesExBody{}
	pc.mu.Lock()
	rest, ok := pc.pending[r.Token]
	delete(pc.pending, r.Token)
	pc.mu.Unlock()
	if !ok {
		body.Fault_ = simulator.Fault("unknown token", &types.InvalidArgument{InvalidProperty: "token"})
		return body
	}
	result := types.RetrieveResult{Objects: rest.objects}
	pc.page(&result, rest.size)
	body.Res = &types.ContinueRetrievePropertiesExResponse{Returnval: result}
	return body
}

// page keeps what lies past the first `size` objects behind a fresh token.
func (pc *pagedCollector) page(result *types.RetrieveResult, size int) {
	if len(result.Objects) <= size {
		return
	}
	pc.mu.Lock()
	defer pc.mu.Unlock()
	if pc.pending == nil {
		pc.pending = map[string]pendingPage{}
	}
	pc.next++
	token := strconv.Itoa(pc.next)
	pc.pending[token] = pendingPage{objects: result.Objects[size:], size: size}
	result.Objects = result.Objects[:size]
	result.Token = token
}

// commander runs the stdin commands through the SOAP API, as a vSphere client would.
type commander struct {
	sdk        *url.URL
	user, pass string
	client     *govmomi.Client
}

func (c *commander) run(args []string) string {
	ctx := context.Background()
	if c.client == nil {
		u := *c.sdk
		u.User = url.UserPassword(c.user, c.pass)
		client, err := govmomi.NewClient(ctx, &u, true)
		if err != nil {
			return "ERR connecting: " + err.Error()
		}
		c.client = client
	}
	wait := func(task *object.Task, err error) error {
		if err != nil {
			return err
		}
		return task.Wait(ctx)
	}
	vmNamed := func(name string) (*object.VirtualMachine, *simulator.VirtualMachine) {
		for _, e := range simulator.Map.All("VirtualMachine") {
			if vm := e.(*simulator.VirtualMachine); vm.Name == name {
				return object.NewVirtualMachine(c.client.Client, vm.Reference()), vm
			}
		}
		return nil, nil
	}
	usage := map[string]int{"destroy": 2, "create": 2, "reconfig": 4, "move": 3}
	if n, ok := usage[args[0]]; !ok || n != len(args) {
		return "ERR unknown command or wrong arguments: " + strings.Join(args, " ")
	}
	if args[0] == "create" {
		var pool *simulator.ResourcePool
		for _, e := range simulator.Map.All("ClusterComputeResource") {
			cluster := e.(*simulator.ClusterComputeResource)
			pool = simulator.Map.Get(*cluster.ResourcePool).(*simulator.ResourcePool)
			break
		}
		if pool == nil {
			return "ERR no cluster"
		}
		dc := datacenterOf(pool)
		folder := object.NewFolder(c.client.Client, dc.VmFolder)
		spec := types.VirtualMachineConfigSpec{
			Name: args[1], GuestId: "otherGuest", NumCPUs: 1, MemoryMB: 64,
			Files: &types.VirtualMachineFileInfo{VmPathName: "[LocalDS_0]"},
		}
		task, err := folder.CreateVM(ctx, spec, object.NewResourcePool(c.client.Client, pool.Reference()), nil)
		if err != nil {
			return "ERR " + err.Error()
		}
		info, err := task.WaitForResult(ctx, nil)
		if err != nil {
			return "ERR " + err.Error()
		}
		return "OK " + info.Result.(types.ManagedObjectReference).Value
	}
	vm, sim := vmNamed(args[1])
	if vm == nil {
		return "ERR no VM named " + args[1]
	}
	var err error
	switch args[0] {
	case "destroy":
		if sim.Runtime.PowerState == types.VirtualMachinePowerStatePoweredOn {
			if err = wait(vm.PowerOff(ctx)); err != nil {
				break
			}
		}
		err = wait(vm.Destroy(ctx))
	case "reconfig":
		cpu, e1 := strconv.Atoi(args[2])
		mb, e2 := strconv.Atoi(args[3])
		if e1 != nil || e2 != nil {
			return "ERR want: reconfig NAME CPU MB"
		}
		err = wait(vm.Reconfigure(ctx, types.VirtualMachineConfigSpec{NumCPUs: int32(cpu), MemoryMB: int64(mb)}))
	case "move":
		var ref *types.ManagedObjectReference
		for _, e := range simulator.Map.All("ResourcePool") {
			if p := e.(*simulator.ResourcePool); p.Name == args[2] {
				r := p.Reference()
				ref = &r
			}
		}
		if ref == nil {
			return "ERR no resource pool named " + args[2]
		}
		err = wait(vm.Relocate(ctx, types.VirtualMachineRelocateSpec{Pool: ref}, types.VirtualMachineMovePriorityDefaultPriority))
	}
	if err != nil {
		return "ERR " + err.Error()
	}
	return "OK"
}
