<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <title>{{.Website}}</title>
</head>
<body>
  <h1>{{.Website}}</h1>
  <p>Contact: <a href="mailto:{{.Email}}">{{.Email}}</a></p>
</body>
</html>
